package example;

import com.velmaro.common.VelmaroJni;
import java.nio.charset.StandardCharsets;

public class App {
    public static void main(String[] args) {
        byte[] key = "demo key, not a secret".getBytes(StandardCharsets.US_ASCII);
        byte[] iv = {0, 1, 2, 3, 4, 5, 6, 7};
        byte[] message = "sixteen bytes!!!".getBytes(StandardCharsets.US_ASCII);
        byte[] back = VelmaroJni.decryptPushMessage(VelmaroJni.encryptMessage(message, key, iv), key, iv);
        System.out.println("built by Maven: " + new String(back, StandardCharsets.US_ASCII));
    }
}
