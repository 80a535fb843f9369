// Stands in for the USB port library: the USB type of a COM number.
extern "C" __attribute__((visibility("default"))) int GetPortType(int com) {
    switch (com) {
        case 3: return 2;
        case 4: return 4;
        case 12: return 16;
        default: return -1;
    }
}
