// velmaro: the library's cipher on the command line, for servers and support engineers; no JVM needed.

#include <vector>

#include "command.h"
#include "commands.h"
#include "file_io.h"
#include "replacement_file.h"

int main(int argc, char** argv) {
    using namespace velmaro::cli;
    reserveStandardDescriptors();
    installTemporaryFileCleanup();
    processUmask();
    // The order of "velmaro --help".
    const std::vector<const Command*> commands = {
        &kEncryptMessageCommand, &kDecryptMessageCommand, &kEncryptFileCommand, &kDecryptFileCommand, &kInspectCommand,
        &kTestCommand,           &kRekeyCommand,          &kKeyCheckCommand,    &kFindApksCommand,
    };
    return runCommandLine(argc, argv, commands);
}
