// Built as a libnvoptix.so.1 without the entry point: a driver too old for the ABI.
extern "C" __attribute__((visibility("default"))) int dorv_standin_old_driver_marker() { return 1; }
