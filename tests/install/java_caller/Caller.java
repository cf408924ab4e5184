// Compiled against the installed velmaro-jni.jar: a caller that catches what the file methods declare. If the
// methods declared nothing, javac would refuse both catch blocks (a checked exception never thrown in the body).
import com.velmaro.common.VelmaroJni;
import java.io.FileNotFoundException;
import java.io.IOException;

final class Caller {
    private Caller() {}

    static String encrypt(String source, String target, byte[] key, byte[] iv) {
        try {
            VelmaroJni.encryptFile(source, target, key, iv);
            return "ok";
        } catch (FileNotFoundException e) {
            return "not found: " + e.getMessage();
        } catch (IOException e) {
            return "io: " + e.getMessage();
        }
    }

    static void decrypt(String source, String target, byte[] key, byte[] iv) throws IOException {
        VelmaroJni.decryptFile(source, target, key, iv);
    }
}
