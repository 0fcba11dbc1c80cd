#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/panelctl/Subcommand.h"

namespace panelctl {

// The words after a subcommand's name: its options (declared by the subcommand) and its
// operands. Every subcommand also takes -h/--help, -V/--version and -v/--verbose.
//
// Read with getopt_long, as every option of the program: "--name VALUE", "--name=VALUE", a
// long name cut to any unambiguous prefix, "-x VALUE", "-xVALUE", flags bundled ("-vh"), in
// any place among the operands; "--" ends them. A word such as "-1" is an operand, so that a
// negative number is refused by the check of the operand, which can say what it should be.
class cArgs {
  public:
    cArgs(const Subcommand& command, std::vector<std::string> words);

    // Declares an option without a value, or with one.
    void addFlag(const std::string& longName, char shortName = 0);
    void addOption(const std::string& longName, char shortName = 0);

    // Reads the words. False when the run ends here, with status(): after the help or the
    // version was printed (0) or a usage error reported (2). -v switches the handshake's
    // lines on.
    bool parse();
    int status() const { return exitStatus; }
    // Reads the words without acting on any of them; what is wrong with them, or empty.
    std::string read();

    bool has(const std::string& longName) const { return values.count(longName) != 0; }
    // The last value given; empty when the option was not given.
    std::string value(const std::string& longName) const;
    const std::vector<std::string>& operands() const { return operandWords; }

    // Reports "<subcommand>: <what>" and returns the usage status.
    int usageError(const std::string& what) const;
    // A number in decimal ("31") or hexadecimal ("0x1f"), min..max; otherwise a usage error
    // that names what it should be.
    bool number(const std::string& text, const std::string& what, long min, long max,
                long& result) const;

    // The subcommand's own help.
    static std::string helpText(const Subcommand& command);

  private:
    struct Option {
        std::string longName;
        char shortName;
        bool takesValue;
    };

    // Why getopt_long refused an option: its result code, its optopt and the word it was in.
    std::string refusal(int code, int optionCode, const std::string& word) const;

    const Subcommand& subcommand;
    std::vector<std::string> words;
    std::vector<Option> options;
    std::map<std::string, std::string> values;
    std::vector<std::string> operandWords;
    int exitStatus = 0;
};

}  // namespace panelctl
