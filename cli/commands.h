// Every command of the velmaro tool. Adding one: define its Command in a source of its own, declare it here,
// and list it in main.cpp.
#ifndef VELMARO_CLI_COMMANDS_H
#define VELMARO_CLI_COMMANDS_H

#include "command.h"

namespace velmaro::cli {

extern const Command kEncryptMessageCommand;
extern const Command kDecryptMessageCommand;
extern const Command kEncryptFileCommand;
extern const Command kDecryptFileCommand;
extern const Command kInspectCommand;
extern const Command kTestCommand;
extern const Command kRekeyCommand;
extern const Command kKeyCheckCommand;
extern const Command kFindApksCommand;

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_COMMANDS_H
