package qvtest;

import com.quovera.device.serial.SerialPort3;
import com.quovera.serialComm.device.serial.SerialPort;
import java.util.Arrays;

/** Calls the bridge's natives for the C++ test host and reports the results as text. */
public final class BridgeTest {
    static {
        System.load(System.getProperty("qv.comm.library"));
    }

    private static final SerialPort3 PORT3 = new SerialPort3();
    private static final SerialPort PORT = new SerialPort();

    private BridgeTest() {}

    public static boolean init(boolean alias, String name) {
        return alias ? PORT.initPortName(name) : PORT3.initPortName(name);
    }

    private static String text(byte[] bytes) {
        return bytes == null ? "null" : Arrays.toString(bytes);
    }

    /** Every native but initPortName, in a fixed order, with fixed arguments. */
    public static String callAll(boolean alias) {
        byte[] data = {1, 2, 3};
        StringBuilder b = new StringBuilder();
        if (alias) {
            b.append("open=").append(PORT.open());
            b.append(" close=").append(PORT.close());
            b.append(" getBaudRate=").append(PORT.getBaudRate());
            b.append(" isTimeout=").append(PORT.isTimeout());
            b.append(" readBytes=").append(text(PORT.readBytes(2)));
            b.append(" listen=").append(text(PORT.listen()));
            b.append(" writeBytes=").append(PORT.writeBytes(data, 3));
            b.append(" writeBytesWithProgress=").append(PORT.writeBytesWithProgress(data, 3));
            b.append(" getBytesRead=").append(PORT.getBytesRead());
            b.append(" setBaudRate=").append(PORT.setBaudRate(921600));
            b.append(" setAddr=").append(PORT.setAddr(14, -1));
            b.append(" setEncoding=").append(PORT.setEncoding(1));
            b.append(" setMedium=").append(PORT.setMedium(0));
            b.append(" setPromiscuous=").append(PORT.setPromiscuous(true));
        } else {
            b.append("open=").append(PORT3.open());
            b.append(" close=").append(PORT3.close());
            b.append(" getBaudRate=").append(PORT3.getBaudRate());
            b.append(" isTimeout=").append(PORT3.isTimeout());
            b.append(" readBytes=").append(text(PORT3.readBytes(2)));
            b.append(" listen=").append(text(PORT3.listen()));
            b.append(" writeBytes=").append(PORT3.writeBytes(data, 3));
            b.append(" writeBytesWithProgress=").append(PORT3.writeBytesWithProgress(data, 3));
            b.append(" getBytesRead=").append(PORT3.getBytesRead());
            b.append(" setBaudRate=").append(PORT3.setBaudRate(921600));
            b.append(" setAddr=").append(PORT3.setAddr(14, -1));
            b.append(" setEncoding=").append(PORT3.setEncoding(1));
            b.append(" setMedium=").append(PORT3.setMedium(0));
            b.append(" setPromiscuous=").append(PORT3.setPromiscuous(true));
        }
        return b.toString();
    }
}
