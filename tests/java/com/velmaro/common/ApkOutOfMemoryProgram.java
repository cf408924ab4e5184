package com.velmaro.common;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Run in a child JVM with a small heap: a walk over args[0] that finds more packages than the heap can hold must
 * stop with the VM's OutOfMemoryError, leaving no directory open. Reports on standard error (standard output
 * carries the trace).
 */
final class ApkOutOfMemoryProgram {
    private ApkOutOfMemoryProgram() {}

    public static void main(String[] args) throws Exception {
        String root = args[0];
        // Only descriptors on the tree count: the JVM (or a preloaded sanitizer) may open others lazily.
        List<String> tree = List.of(Path.of(root).toRealPath().toString());
        VelmaroJni.getSdcardApkPath(args[1]);  // loads and links everything the measured call uses
        long descriptorsBefore = FileContainerProgram.openDescriptors(tree);
        List<byte[]> ballast = new ArrayList<>();
        String outcome;
        try {
            try {
                while (true) ballast.add(new byte[64 << 10]);
            } catch (OutOfMemoryError full) {
                // Leave a little room, enough to start the walk but far too little for its results.
                for (int i = 0; i < 4 && !ballast.isEmpty(); i++) ballast.remove(ballast.size() - 1);
            }
            List<String> paths = VelmaroJni.getSdcardApkPath(root);
            outcome = "returned " + paths.size();
        } catch (OutOfMemoryError expected) {
            outcome = "OutOfMemoryError";
        }
        ballast = null;
        System.gc();
        System.err.println("walk: " + outcome);
        System.err.println("descriptors: " + descriptorsBefore + " before, " + FileContainerProgram.openDescriptors(tree) + " after");
        System.err.println("afterwards: " + VelmaroJni.getSdcardApkPath(root).size());
    }
}
