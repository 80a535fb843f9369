package com.quovera.device.serial;

/**
 * A serial port of an armband or receiver, named by its COM port. The natives
 * live in libqvcommorvio5, which the host loads; they forward to the serial
 * command library that serves the port's USB type, chosen at the first call
 * after {@link #initPortName}. The process must keep libqvusborvio5 loaded.
 * Calls of one port object come from one thread at a time.
 *
 * Results when no serial library is held or it lacks the operation: false,
 * 0 or null.
 */
public class SerialPort3 {
    /** Stores the port name (at most 511 bytes of UTF-8); false when null or too long. */
    public native boolean initPortName(String portName);

    public native boolean open();

    public native boolean close();

    public native int getBaudRate();

    public native boolean isTimeout();

    public native byte[] readBytes(int count);

    public native byte[] listen();

    public native boolean writeBytes(byte[] bytes, int count);

    public native boolean writeBytesWithProgress(byte[] bytes, int count);

    public native int getBytesRead();

    public native int setBaudRate(int speed);

    public native boolean setAddr(int ownAddress, int peerAddress);

    public native boolean setEncoding(int encoding);

    public native boolean setMedium(int medium);

    public native boolean setPromiscuous(boolean promiscuous);
}
