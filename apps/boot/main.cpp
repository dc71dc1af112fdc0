// hv-boot: the service that chooses, starts and watches the session agent.
#include "hv/boot/boot.hpp"

int main(int argc, char** argv) { return hv::boot::boot_main(argc, argv); }
