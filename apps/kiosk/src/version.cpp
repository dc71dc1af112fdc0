#include "hv/kiosk/version.hpp"
