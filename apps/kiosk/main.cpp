// hv-kiosk: the touch-screen application. The launcher starts it without arguments.
#include "kiosk_main.hpp"

int main(int argc, char** argv) { return hv::kiosk::ui::kiosk_main(argc, argv, {}); }
