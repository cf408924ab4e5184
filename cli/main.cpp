// velmaro: the library's cipher on the command line, for servers and support engineers; no JVM needed.

#include <vector>

#include "command.h"
#include "commands.h"

int main(int argc, char** argv) {
    using namespace velmaro::cli;
    // The order of "velmaro --help".
    const std::vector<const Command*> commands = {
        &kEncryptMessageCommand, &kDecryptMessageCommand, &kEncryptFileCommand,
        &kDecryptFileCommand,    &kInspectCommand,        &kFindApksCommand,
    };
    return runCommandLine(argc, argv, commands);
}
