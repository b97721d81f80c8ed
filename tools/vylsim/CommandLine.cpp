/*
 * Turns the words after the program name into a checked CommandLine, with one table deciding which
 * options and how many arguments a command takes. ParseCommandLine finds the command's row, parses
 * the options by way of ParseLevel and ParseRelease1x, and stops at the first problem with a
 * sentence in `error`. MachineFromEnvironment and FreshMachineOptionProblem work on the parsed
 * result; a directory taken from the environment is covered by the fresh-machine check only if it
 * is filled in first.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vylsim {
namespace {

// `options` lists the option names the command accepts, and `arguments` is the exact number of
// plain words it needs, neither more nor fewer.
struct Command {
    const char* name;
    std::vector<std::string> options;
    std::size_t arguments;
};

const std::vector<Command>& Commands() {
    // Static and const, so the pointers FindCommand returns into it stay valid for the whole run.
    static const std::vector<Command> commands = {
        {"demo", {"--machine"}, 0},  // its story is that of a controller at level 2
        {"shell", {"--machine", "--level", "--release1x"}, 0},
        {"run", {"--machine", "--level", "--release1x"}, 1},
        {"boot", {"--release1x"}, 0},
        {"intake", {}, 0},
        {"driver", {}, 0},
        {"help", {}, 0},
    };
    return commands;
}

// The command named `name`, or none.
const Command* FindCommand(const std::string& name) {
    const auto& commands = Commands();
    const auto it =
        std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return name == c.name; });
    return it == commands.end() ? nullptr : &*it;
}

std::optional<DWORD> Decimal32(const std::string& text) {
    // strtoull would accept leading blanks and a sign, so everything but digits is refused first.
    // "4294967295" passes; "4294967296" fails the range check below.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<DWORD>(v);
}

}  // namespace

std::optional<unsigned> ParseLevel(const std::string& text) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '3') return std::nullopt;
    return static_cast<unsigned>(text[0] - '0');
}

std::optional<std::pair<DWORD, DWORD>> ParseRelease1x(const std::string& text) {
    // Splits at the first comma, so "1,0" gives (1, 0), while "1,2,3" leaves "2,3" for the second
    // number and is refused for its comma.
    const auto comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto allowAny = Decimal32(text.substr(0, comma));
    auto firstDepth = Decimal32(text.substr(comma + 1));
    if (!allowAny || !firstDepth) return std::nullopt;
    return std::make_pair(*allowAny, *firstDepth);
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& error) {
    CommandLine line;
    std::size_t i = 0;
    // A first word that starts with a dash is left for the option loop and the command stays
    // "demo": `--machine=x` alone means the demo on x.
    if (!args.empty() && args[0].rfind("-", 0) != 0) line.command = args[i++];
    const Command* command = FindCommand(line.command);
    if (!command) {
        error = "unknown command '" + line.command + "'";
        return std::nullopt;
    }
    std::vector<std::string> seen;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            line.help = true;
            continue;
        }
        if (a.rfind("-", 0) != 0) {
            line.arguments.push_back(a);
            continue;
        }
        std::string name = a;
        std::optional<std::string> value;
        if (const auto eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        const bool known = name == "--machine" || name == "--level" || name == "--release1x";
        if (!known) {
            error = "unknown option " + name;
            return std::nullopt;
        }
        if (std::find(command->options.begin(), command->options.end(), name) == command->options.end()) {
            error = line.command + " takes no option " + name;
            return std::nullopt;
        }
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            error = name + " is given twice";
            return std::nullopt;
        }
        seen.push_back(name);
        if (!value) {
            // A following word with two dashes counts as the next option, not as the value; such a
            // value can still be given as `--machine=--x`.
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
                error = name + " needs a value";
                return std::nullopt;
            }
            value = args[++i];
        }
        if (name == "--machine") {
            if (value->empty()) {
                error = "--machine needs a directory";
                return std::nullopt;
            }
            line.machine = *value;
        } else if (name == "--level") {
            line.level = ParseLevel(*value);
            if (!line.level) {
                error = "--level takes 0, 1, 2 or 3, not '" + *value + "'";
                return std::nullopt;
            }
        } else {
            line.release1x = ParseRelease1x(*value);
            if (!line.release1x) {
                error =
                    "--release1x takes two numbers of 32 bits, ALLOW_ANY,FIRST_DEPTH, not '" + *value + "'";
                return std::nullopt;
            }
        }
    }
    // Help skips the argument count, so `run --help` works without a scenario file. Bad options
    // have already been refused by then.
    if (line.help) return line;
    if (line.arguments.size() > command->arguments) {
        error = line.command + " takes " +
                (command->arguments == 0 ? std::string("no argument") : "one scenario file") + ", not '" +
                line.arguments[command->arguments] + "'";
        return std::nullopt;
    }
    if (line.arguments.size() < command->arguments) {
        error = line.command + " needs a scenario file";
        return std::nullopt;
    }
    return line;
}

void MachineFromEnvironment(CommandLine& line) {
    const Command* command = FindCommand(line.command);
    if (line.machine || !command) return;
    const auto& options = command->options;
    if (std::find(options.begin(), options.end(), "--machine") == options.end()) return;
    if (const char* env = std::getenv("VYL_MACHINE"); env && *env) line.machine = env;
}

std::optional<std::string> FreshMachineOptionProblem(const CommandLine& line) {
    const bool demo = line.command == "demo";
    if (!line.machine || (!demo && !line.level && !line.release1x)) return std::nullopt;
    std::error_code ec;
    // A directory that does not exist makes is_empty set `ec`, and that counts as fresh too.
    if (std::filesystem::is_empty(*line.machine, ec) || ec) return std::nullopt;
    // The demo's story starts on a PC where nothing happened yet.
    const std::string what = demo ? "the demo" : line.level ? "--level" : "--release1x";
    return what + " sets up a fresh machine, and " + line.machine->string() + " holds one already";
}

}  // namespace vylsim
