// encrypt-file, decrypt-file and inspect: the encrypted file container of core/file_container.h (the library's
// bytes), with the tool's own rules for its files: '-' is a stream both ways, a device or FIFO given as DST is
// written into, and any other DST is replaced whole, with cp's permission bits, only once the command succeeded.
// One file's run is file_job.h's; the loop over many (--each) is batch.h's.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../core/file_container.h"
#include "batch.h"
#include "command.h"
#include "commands.h"
#include "file_io.h"
#include "file_job.h"
#include "key_options.h"
#include "replacement_file.h"
#include "wording.h"

namespace velmaro::cli {

namespace {

// Turns the command lines of encrypt-file and decrypt-file into one or many file jobs, and prints
// what inspect finds in a container. Both container commands run through runContainerCommand,
// which settles options and operands, makes sure standard input has one use, loads the key and
// only then starts a job, so wrong usage ends the command before a key is read. SRC and DST are
// handed on as plain pointers into strings held by the caller, and those strings must outlive the
// job. Failures travel back as Outcome values, where nullopt means success; in a batch they are
// results of single files. The command tables at the end tie help, options and functions together.
constexpr std::string_view kContainerSuffix = ".vc";

// The DST that SRC implies, as gzip implies it: "SRC.vc" when encrypting (a SRC that already ends in ".vc" only
// with |force|), SRC without ".vc" when decrypting. An implied DST is always a file: "-.vc" gives "./-".
Outcome impliedTarget(const char* source, bool decrypting, bool force, std::string& target) {
    const std::string name(source);
    // The size test comes first because the subtraction is unsigned: for a SRC named "a" it would
    // wrap round, and compare would throw out_of_range on the huge position.
    const bool hasSuffix =
        name.size() >= kContainerSuffix.size() &&
        name.compare(name.size() - kContainerSuffix.size(), kContainerSuffix.size(), kContainerSuffix) == 0;
    if (!decrypting) {
        // With --force the suffix is simply added again, so "a.vc" gives "a.vc.vc". Each refusal
        // returns before |target| is assigned, so the caller's string is then unchanged.
        if (hasSuffix && !force) {
            return Failure{ExitCode::kUsage, "SRC " + quoted(source) +
                                                 " already has the .vc suffix; unchanged (--force writes " +
                                                 quoted(name + std::string(kContainerSuffix)) + ")"};
        }
        target = name + std::string(kContainerSuffix);
        return std::nullopt;
    }
    const std::size_t slash = name.rfind('/');
    // The length of the last component alone. For "dir/.vc" the slash is at 3 and the size is 7,
    // so 7 - 3 - 1 = 3, the suffix's own length. The whole name is longer than the suffix there,
    // so its size would not show that nothing is left.
    const std::size_t baseLength = slash == std::string::npos ? name.size() : name.size() - slash - 1;
    // This test has to come before the one on length: a plain name of three letters such as "abc"
    // also has a base of length 3, and would otherwise be reported as being only the suffix.
    if (!hasSuffix) {
        return Failure{ExitCode::kUsage,
                       "SRC " + quoted(source) + " does not end in .vc, so DST cannot be implied: give DST"};
    }
    // Taking the suffix off "dir/.vc" would leave "dir/", a folder and not a file name, and ".vc"
    // would leave an empty name.
    if (baseLength == kContainerSuffix.size()) {
        return Failure{ExitCode::kUsage, "SRC " + quoted(source) +
                                             " is only the .vc suffix: nothing is left of the name for DST; give DST"};
    }
    target = name.substr(0, name.size() - kContainerSuffix.size());
    // A bare "-" as DST means standard output to the commands. The "./" in front keeps the same
    // file but no longer matches the stream's name.
    if (target == kStandardStream) target = "./-";
    return std::nullopt;
}

// Without --each: SRC and DST, given or implied. None is "- -"; one SRC implies DST ("-" alone gives "-").
Outcome chooseOperands(const Arguments& arguments, bool decrypting, FileOperands& operands, std::string& implied) {
    const std::vector<const char*>& given = arguments.positionals();
    if (given.size() > 2) {
        return Failure{ExitCode::kUsage, "unexpected argument " + quoted(given[2]) +
                                             ": without --each the operands are SRC and DST (--each takes many SRCs)"};
    }
    // With no operand at all, |operands| keeps the defaults it was built with, which stand for the
    // two standard streams.
    if (!given.empty()) operands.source = given[0];
    if (given.size() == 2) {
        operands.target = given[1];
        return std::nullopt;
    }
    // Standard input has no file name to derive DST from, so the default target stays. Without
    // this return "/dev/stdin" would imply the file "/dev/stdin.vc".
    if (given.empty() || namesStandardInputByName(operands.source)) return std::nullopt;
    if (Outcome failure = impliedTarget(operands.source, decrypting, arguments.has("--force"), implied)) {
        return failure;
    }
    // |operands| borrows the characters of |implied|. The caller has to keep that string alive and
    // unchanged until the job has run, which is why it is passed in and not made here.
    operands.target = implied.c_str();
    // Tells a derived DST from one the user typed: an implied DST that already exists is refused
    // unless --force is given.
    operands.implied = true;
    return std::nullopt;
}

// --rm and -k/--keep, --no-sync, --ignore-fill and the destination options, the same for every file of a run.
Outcome readFileJobOptions(const Arguments& arguments, FileJobOptions& options) {
    // Keeping SRC is the default, so these two spellings set nothing in |options|; they are looked
    // up only to catch the contradiction with --rm.
    const bool keep = arguments.has("-k") || arguments.has("--keep");
    options.removeSource = arguments.has("--rm");
    if (options.removeSource && keep)
        return Failure{ExitCode::kUsage, "--rm and --keep contradict each other: give one"};
    options.overwrite = arguments.has("--overwrite");
    // In a batch impliedTarget takes its |force| from this field, while chooseOperands asks the
    // arguments directly; both come from the same option.
    options.force = arguments.has("--force");
    options.ignoreFill = arguments.has("--ignore-fill");
    // SRC goes only once DST is on the disk, whatever --no-sync says.
    options.sync = !arguments.has("--no-sync") || options.removeSource;
    // The choice is also handed over by a call, outside |options|, so it holds for the whole run.
    // It has to be made before the first job, and runContainerCommand does so by reading the
    // options first. With --no-sync and --rm together the value is true.
    setFlushBeforeRename(options.sync);
    return std::nullopt;
}

bool verbose(const Arguments& arguments) { return arguments.has("-v") || arguments.has("--verbose"); }

// A batch's failure line names the file it is about.
BatchResult namingSource(BatchResult result, const char* source) {
    // The search is for the quoted name, closing quote included. For SRC f, a line that only
    // speaks of 'f.vc' therefore does not count as naming it and gets 'f' in front, while a line
    // that already has 'f' is left alone. Lines of successful files are never changed.
    if (result.status != ExitCode::kSuccess && result.line.find(quoted(source)) == std::string::npos) {
        result.line = quoted(source) + ": " + result.line;
    }
    return result;
}

// The message is empty because each failed file has its own line in its BatchResult; what remains
// to pass on is the status of the whole run.
Failure batchFailure(ExitCode status) { return Failure{status, "", true}; }

// A failing step returns at once. The single run and the batch share all checks up to the key and
// part after it: the first returns its job's own failure, the second only a status.
Outcome runContainerCommand(Arguments& arguments, FileWork work) {
    const bool decrypting = work == FileWork::kDecrypt;
    // --files0-from is enough on its own to make a batch, so every later test uses |each| and not
    // the --each option.
    const bool each = arguments.has("--each") || arguments.has("--files0-from");
    FileJobOptions options;
    if (Outcome failure = readFileJobOptions(arguments, options)) return failure;
    unsigned jobs = 1;
    if (Outcome failure = parseJobs(arguments, jobs)) return failure;
    std::vector<std::string> sources;
    FileOperands single;
    std::string implied;
    if (each) {
        if (Outcome failure = gatherOperands(arguments, sources)) return failure;
        // The whole list is checked before the key is loaded or a job starts, so one operand that
        // means standard input stops the batch with no file changed. Such a name would otherwise
        // get an implied DST like "-.vc".
        for (const std::string& source : sources) {
            if (namesStandardInputByName(source.c_str())) {
                return Failure{ExitCode::kUsage,
                               "--each takes files, and " + quoted(source) + " is standard input: run it alone"};
            }
        }
    } else if (Outcome failure = chooseOperands(arguments, decrypting, single, implied)) {
        return failure;
    }
    const bool listFromStandardInput =
        each && arguments.has("--files0-from") && namesStandardInput(arguments.value("--files0-from"));
    // In a batch |single| is never filled in and still has its defaults, whose SRC is standard
    // input. Without !each, every batch with a key from standard input would be refused.
    if ((namesStandardInputByName(single.source) && !each) || listFromStandardInput) {
        // Must stand before loadCipherKey, which would take bytes from the stream that SRC or the
        // list is meant to use.
        if (keyReadsStandardInput(arguments)) {
            return Failure{ExitCode::kUsage, "standard input cannot give both " +
                                                 std::string(each ? "the file list" : "SRC") +
                                                 " and a key or IV: use a file for one"};
        }
    }
    CipherKey cipherKey;
    if (Outcome failure = loadCipherKey(arguments, cipherKey)) return failure;
    // |keys| points at |cipherKey| in this frame, and every job of the run shares it. That holds
    // because both runFileJob and runBatch are waited for before the function returns.
    const FileJobKeys keys{&cipherKey, nullptr};
    if (!each) {
        const BatchResult result = runFileJob(work, single, options, keys);
        // Warnings are printed whether or not the job succeeded, and ahead of the failure line,
        // which goes out only after this function has returned.
        for (const std::string& warning : result.warnings) printWarning(warning);
        if (result.status != ExitCode::kSuccess) return Failure{result.status, result.line};
        // |line| has two uses: the failure's message when the status is not success, and otherwise
        // the report on a finished file, shown only on request.
        if (verbose(arguments)) printFailureLine(result.line);
        return std::nullopt;
    }
    options.guardOperands = false;
    // Operands that read or write one file (f twice; f and f.vc) are done one after the other, as -j 1 does them.
    if (jobs > 1) {
        // Every name the run would read or write goes into one list. Decrypting a.vc and b.vc
        // gives a.vc, b.vc, a and b, with no overlap, so the jobs may run together. Encrypting f
        // and f.vc gives f, f.vc and again f.vc as the target of f, so they run one by one.
        std::vector<std::string> files = sources;
        for (const std::string& source : sources) {
            std::string target;
            // A SRC with no valid implied DST adds only its own name. Its failure is dropped here
            // on purpose, since the job derives the target again and reports it in its turn.
            if (!impliedTarget(source.c_str(), decrypting, options.force, target)) files.push_back(target);
        }
        if (namesOverlap(files)) jobs = 1;
    }
    // Comes after the overlap test, which may have lowered |jobs| to 1. A single SRC counts as one
    // at a time too, even with -j 8, as no second progress line can compete with it.
    options.progress = jobs == 1 || sources.size() == 1;
    // Calls may run at the same time, so each builds its own operands and target. What is captured
    // by reference has its final value before the batch starts and must not be written from inside
    // the lambda.
    const ExitCode status = runBatch(sources.size(), jobs, verbose(arguments), [&](std::size_t index) {
        FileOperands operands;
        operands.source = sources[index].c_str();
        std::string target;
        // A name that implies no DST fails this file alone. When encrypting with --each *, an
        // older f.vc gets its usage line and the other files still go on.
        if (Outcome failure = impliedTarget(operands.source, decrypting, options.force, target)) {
            return namingSource(BatchResult{failure->code, {}, {}, failure->message}, operands.source);
        }
        // |target| belongs to this call and lives until runFileJob has returned, so the borrowed
        // pointer stays valid for the whole job.
        operands.target = target.c_str();
        operands.implied = true;
        return namingSource(runFileJob(work, operands, options, keys), operands.source);
    });
    if (status != ExitCode::kSuccess) return batchFailure(status);
    return std::nullopt;
}

std::string lengthLine(std::string_view name, uint64_t value) {
    return std::string(name) + ": " + std::to_string(value) + "\n";
}

// An empty |reason| means the container is accepted. For a stored length of 10 in a sound
// container the lines show size 20, body length 16 and padded length 16.
std::string inspectReport(const char* path, const ContainerInfo& info, const std::string& reason) {
    std::string report = "file: " + std::string(path) + "\n";
    // Counting stops once the limit is passed, so the exact size is not known here. Size and body
    // length are then given as lower bounds, the body's being the size limit less the header.
    if (static_cast<uint64_t>(info.measuredSize) > kMaxContainerSize) {
        report += "size: more than " + std::to_string(kMaxContainerSize) + " (not read further)\n";
        // No headerRead test is needed in this branch: input this long has a complete header. In
        // the other branch a file of 3 bytes has none, and prints "none".
        report += lengthLine("stored length", info.storedLength);
        report += "body length: more than " + std::to_string(kMaxContainerSize - kLengthHeaderSize) + "\n";
    } else {
        report += lengthLine("size", static_cast<uint64_t>(info.measuredSize));
        report += info.headerRead ? lengthLine("stored length", info.storedLength) : "stored length: none\n";
        report += lengthLine("body length", info.bodyLength);
    }
    report += info.headerRead ? lengthLine("padded length", info.paddedLength) : "padded length: none\n";
    report += reason.empty() ? "accepted: yes\n" : "accepted: no (" + reason + ")\n";
    return report;
}

Outcome runInspect(Arguments& arguments) {
    // Needs one operand to be present; the command's table entry below names FILE for it.
    const char* path = arguments.positionals()[0];
    Source source;
    if (Outcome failure = lookAtSource(path, "inspect", source)) return failure;
    if (Outcome failure = openSource(source, "inspect")) return failure;
    ContainerInfo info;
    ContainerFailure failure;
    // An error here means that reading failed, and gives status 5 with the system's reason. A
    // malformed container is not an error at this point: its lengths come back in |info| and
    // refusalReason judges them.
    if (inspectContainerDescriptor(source.fd, source.size, info, &failure) != ContainerError::kNone) {
        return Failure{ExitCode::kCannotRead,
                       "cannot read " + describeStream(path, true) + ": " + std::strerror(failure.errorNumber)};
    }
    const std::string reason = refusalReason(info);
    const std::string report = inspectReport(path, info, reason);
    // The report goes out before the verdict is returned, so a refused container is still
    // described in full. If standard output fails, that failure (status 6) wins over the refusal.
    if (Outcome outputFailure = writeToStandardOutput(reinterpret_cast<const uint8_t*>(report.data()), report.size())) {
        return outputFailure;
    }
    if (reason.empty()) return std::nullopt;
    // Status 7 although the report was printed, so a script can test the container by the exit
    // status without parsing any text.
    return Failure{ExitCode::kFileIoError, "the reader refuses " + describeStream(path, true) + ": " + reason};
}

// Shared by encrypt-file and decrypt-file, so each sentence has to be true for both or name the
// command it is about. Text for one command alone belongs in the opening passed to containerHelp.
constexpr std::string_view kContainerHelp =
    "With no SRC, standard input goes to standard output, as with '- -'. With SRC\n"
    "alone, DST is implied: encrypt-file f writes f.vc, decrypt-file f.vc writes f;\n"
    "an implied DST that exists is refused unless --force. Without --each, an\n"
    "existing DST that is not a container (encrypt-file) or is one (decrypt-file)\n"
    "is refused unless --force, so that 'xargs' handing over two names never\n"
    "destroys the second; DST the same file as SRC stays allowed.\n"
    "\n"
    "With --each (or --files0-from) every operand is a SRC with its implied DST,\n"
    "as gzip takes several files. Each failure prints a line naming its file and\n"
    "the others go on; lines come in the order given; the status is that of the\n"
    "first failure in that order. The key and IV are read once.\n"
    "\n"
    "SRC '-' (or /dev/stdin, /dev/fd/0) is standard input, read from where it\n"
    "stands; a terminal is refused. Any other SRC is opened by its name and read\n"
    "from its first byte; a FIFO, device or socket (<(tar c dir)) is read as a\n"
    "stream. DST '-' is standard output; so is any name of an open descriptor\n"
    "(/dev/stdout, /dev/stderr, /dev/fd/N), written through it (a regular file\n"
    "behind /dev/fd/N is cut where the writing ended). With DST /dev/stderr no\n"
    "progress line or warning is printed. A device, FIFO or socket is written\n"
    "into; a container onto a terminal only with --force. A link to a regular\n"
    "file is written through; a dangling link is refused.\n"
    "\n"
    "A regular DST is replaced whole or not at all: the new copy (without a name\n"
    "until then, where the file system allows) is flushed and renamed over DST once\n"
    "complete, keeping its owner, group, mode, ACL and extended attributes (for\n"
    "another user's file only as root), read back before any work; file\n"
    "capabilities are dropped, as cp drops them. Where one of them cannot be kept,\n"
    "DST has other hard links, or the folder cannot take a rename, the command is\n"
    "refused (status 6); so is a DST whose name another file took meanwhile.\n"
    "A failure, or a signal such as SIGINT or SIGTERM, leaves DST as it was and no\n"
    "temporary file. So SRC and DST may be one file. A new DST gets SRC's mode (no\n"
    "set-ID or sticky bits), or from a stream 0600 (plaintext) or 0666 (container),\n"
    "given at creation: the umask or the folder's default ACL applies, as for cp.\n"
    "\n"
    "Options:\n"
    "  --overwrite  write into an existing regular DST in place, as cp does (same\n"
    "               file, owner, ACL and links); not atomic: a failure leaves it\n"
    "               partly written\n"
    "  --force      replace a write-protected DST, a DST with other hard links\n"
    "               (breaking them), or an implied DST that exists; encrypt a SRC\n"
    "               that ends in .vc; write a container onto a terminal. Never a\n"
    "               file of another user in a sticky folder open to all (/tmp), an\n"
    "               immutable or append-only file, or a read-only mount.\n"
    "  --progress   draw the progress line on standard error even when it is not a\n"
    "               terminal, whatever the size\n"
    "  --quiet      no progress line and no warnings\n"
    "Without either, the progress line (percentage, bytes, rate, time left; for a\n"
    "stream the bytes so far and the rate) is drawn for 64 MiB or more when standard\n"
    "error is a terminal, one file at a time only.\n"
    "  --each       every operand is a SRC, DST implied (f.vc; f from f.vc)\n"
    "  --files0-from LIST  the SRCs from LIST, NUL-separated, as find -print0\n"
    "               writes them ('-': standard input); implies --each\n"
    "  -j N, --jobs N  N files at once; 0, the default: one per online processor.\n"
    "               One large file uses one processor whatever N (CBC encryption\n"
    "               is one chain). Output and results are those of -j 1.\n"
    "  -v, --verbose   a line on standard error for every file done\n"
    "  --no-sync    do not flush each new DST and its folder to the disk, for many\n"
    "               small files: a crash soon after may leave a DST empty or old\n"
    "  --rm         remove SRC once DST and its folder are flushed (even with\n"
    "               --no-sync); never after a failure, nor when DST is a stream,\n"
    "               standard output or SRC itself, nor for a SRC that is a stream\n"
    "               or a link. Removal is not erasure: SRC's blocks stay on disk.\n"
    "  -k, --keep   keep SRC (what happens anyway, as in gzip -k)\n"
    "A DST made from a regular SRC, new or replaced, gets SRC's access and\n"
    "modification times to the nanosecond, as gzip gives them.\n"
    "\n";

// Printed last in the help of both commands. The numbers are those of ExitCode, apart from 141,
// which is the shell's 128 plus signal 13 for a process ended by SIGPIPE.
constexpr std::string_view kContainerExitHelp =
    "Exit status (the line on standard error starts with the library's message):\n"
    "  0 done; 2 wrong usage, or a terminal as SRC; 3 key or IV refused;\n"
    "  5 \"Failed to read source file\": SRC cannot be opened or is a directory;\n"
    "  6 \"Failed to write target file\": DST refused or cannot be made, before any\n"
    "    work, or its name taken by another file during the work (nothing changed);\n"
    "    or standard output as DST cannot be written;\n"
    "  7 \"file io error\": a read, write or rename failed midway, SRC is over\n"
    "    4 GiB - 1 bytes, or (decrypt-file) the container is refused or its fill\n"
    "    shows a wrong key or IV;\n"
    "  8 \"Failed to allocate memory for blowfish ctx\";\n"
    "  141 (SIGPIPE): the reader of a pipe as DST or standard output went away.\n";

// Nothing is put between |what| and the shared text, so |what| has to end in a blank line itself.
// |example| ends in one newline, and the one added here makes the blank line before the exit
// table. The views are copied into strings because operator+ does not join a string and a
// string_view.
std::string containerHelp(std::string_view what, std::string_view example) {
    return std::string(what) + std::string(kContainerHelp) + std::string(kKeyOptionsPointer) + "\n" +
           std::string(example) + "\n" + std::string(kContainerExitHelp);
}

// For a SRC of 10 bytes the layout described here is the header 0a 00 00 00, then 16 encrypted
// bytes, of which 6 were zero fill: 20 bytes in all. This string is built at start-up, in order of
// definition within the file, so it has to stay above the command table that uses it.
const std::string kEncryptFileHelp = containerHelp(
    "Writes to DST the container for SRC: SRC's length as 4 bytes little-endian,\n"
    "then the Blowfish-CBC encryption of SRC and 0 to 7 zero bytes, to whole 8-byte\n"
    "blocks. SRC is at most 4 GiB - 1 bytes. An empty SRC gives a 4-byte container\n"
    "that every reader refuses (a warning says so). From a stream the header is\n"
    "written last into a new DST; into a stream the container (ciphertext only)\n"
    "waits in an unlinked file under TMPDIR.\n\n",
    "Examples:\n"
    "  velmaro encrypt-file --key-file key.bin --iv-hex 0001020304050607 report\n"
    "  find docs -type f -print0 | velmaro encrypt-file --key-file key.bin\n"
    "      --iv-hex 0001020304050607 --files0-from - --rm\n"
    "  tar c docs | velmaro encrypt-file --key-file key.bin --iv-hex 0001020304050607\n"
    "      >docs.tar.vc\n");

// The fill rule in numbers: L = 10 leaves 8 - 2 = 6 zero bytes, which a wrong key passes about
// once in 256 to the 6th power. L = 15 leaves one, passed about once in 256. L = 16 leaves none,
// so no check is possible.
const std::string kDecryptFileHelp = containerHelp(
    "Writes to DST the plaintext of the container SRC, exactly its stored length's\n"
    "bytes. A refused container (see 'velmaro inspect') is status 7: from a regular\n"
    "file before anything is written; from a stream, whose end alone shows a cut\n"
    "body, after the plaintext so far was written, as the failure line says.\n"
    "\n"
    "A wrong key or IV is told by the fill where there is one: a plaintext of L\n"
    "bytes, L not a multiple of 8, ends in 8 - L mod 8 zero bytes inside the last\n"
    "block, which a wrong key or IV (for a one-block body, the IV too) turns into\n"
    "noise. Status 7, \"wrong key or IV: the N fill bytes are not zero\": from a\n"
    "regular file before any work (only the last block is decrypted); from a stream\n"
    "at its end, a replaced DST then left as it was. A wrong key passes in 1 case\n"
    "in 256 per fill byte; when L is a multiple of 8 nothing can be told.\n"
    "  --ignore-fill  decrypt all the same (a writer that did not zero its fill)\n\n",
    "Examples:\n"
    "  velmaro decrypt-file --key-file key.bin --iv-hex 0001020304050607 report.vc\n"
    "  velmaro decrypt-file --key-file key.bin --iv-hex 0001020304050607 -j 4\n"
    "      --each *.vc\n"
    "  velmaro decrypt-file --key-file key.bin --iv-hex 0001020304050607 <docs.tar.vc\n"
    "      | tar t\n");

// The limit of 4294967301 follows from the format: the longest plaintext, 4294967295 bytes, pads
// to 4294967296, and 4 header bytes make 4294967300. One byte more is enough to show that a stream
// is too long.
constexpr std::string_view kInspectHelp =
    "Reads FILE's size and length header, without any key, and prints one\n"
    "'name: value' line each:\n"
    "  file: FILE\n"
    "  size: the size in bytes; FILE '-' (standard input) is read to its end\n"
    "  stored length: the header's value, the plaintext's length ('none' when the\n"
    "      file is under 4 bytes)\n"
    "  body length: the bytes after the header\n"
    "  padded length: the stored length rounded up to a multiple of 8, the body\n"
    "      length the reader expects\n"
    "  accepted: yes, or no (the reason)\n"
    "The reader (decrypt-file, the library's decryptFile) accepts a container that\n"
    "is over 4 bytes, whose stored length is not 0 and whose body is exactly the\n"
    "padded length. Whether the key is right cannot be told. FILE given by a path\n"
    "must be a regular file; a terminal as standard input is refused; a stream is\n"
    "read no further than 4294967301 bytes.\n\n"
    "Example:\n"
    "  velmaro inspect report.pdf.vc\n\n"
    "Exit status: 0 accepted; 7 refused (the report is printed all the same, and\n"
    "the reason on standard error); 2 wrong usage, or a terminal as FILE; 5 FILE\n"
    "cannot be read or is not a regular file; 6 standard output cannot be written.\n";

// An option that runContainerCommand or its helpers ask for must be in this list, directly or
// through keyOptions or batchOptions, to be accepted on the command line.
std::vector<OptionSpec> containerOptions(bool decrypting) {
    std::vector<OptionSpec> options = keyOptions();
    options.push_back({"--overwrite", ""});
    options.push_back({"--force", ""});
    options.insert(options.end(), {{"--progress", ""}, {"--quiet", ""}, {"--each", ""}});
    const std::vector<OptionSpec> batch = batchOptions();
    options.insert(options.end(), batch.begin(), batch.end());
    options.insert(options.end(), {{"--no-sync", ""}, {"--rm", ""}, {"-k", ""}, {"--keep", ""}});
    // Only decrypting has a fill to check. readFileJobOptions asks for this option in both
    // commands, and for encrypt-file the answer stays false.
    if (decrypting) options.push_back({"--ignore-fill", ""});
    return options;
}

}  // namespace

// The option list and the kind of work are chosen separately, so containerOptions(false) and
// FileWork::kEncrypt have to be kept as a pair. The lambda captures nothing; it only fixes the
// work for the shared function.
const Command kEncryptFileCommand = {
    "encrypt-file",
    "Encrypt a file into a container, as encryptFile",
    kEncryptFileHelp,
    containerOptions(false),
    {"SRC", "DST"},
    [](Arguments& arguments) { return runContainerCommand(arguments, FileWork::kEncrypt); },
    true,
    0,
    "--each FILE...",
};

// The counterpart pair: containerOptions(true) adds --ignore-fill, and FileWork::kDecrypt makes
// the implied DST lose its suffix instead of gaining one.
const Command kDecryptFileCommand = {
    "decrypt-file",
    "Decrypt a container into its file, as decryptFile",
    kDecryptFileHelp,
    containerOptions(true),
    {"SRC", "DST"},
    [](Arguments& arguments) { return runContainerCommand(arguments, FileWork::kDecrypt); },
    true,
    0,
    "--each FILE.vc...",
};

// The option list is empty, so no key option is taken. runInspect already has the signature the
// table expects and needs no lambda; the members left out at the end keep their defaults.
const Command kInspectCommand = {
    "inspect",  "A container's lengths and whether it is accepted; no key", kInspectHelp, {}, {"FILE"},
    runInspect,
};

}  // namespace velmaro::cli
