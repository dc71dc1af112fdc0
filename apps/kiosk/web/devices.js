// The device tab: the place's devices and manual routines, switched and run from the screen.
