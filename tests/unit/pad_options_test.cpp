// ambla-pad's command line: layouts, name and adapter, and the refusals a person can meet.
#include <gtest/gtest.h>

#include "tools/pad/pad_options.hpp"

namespace {

using ambla::padtool::parsePadOptions;

// The program name takes the first slot, as in argv, so line({"hci0"}) puts hci0 where a person's
// first argument would stand.
std::vector<std::string> line(std::initializer_list<const char*> args) {
    std::vector<std::string> out{"ambla-pad"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

TEST(PadOptions, DefaultsAreThePitPatOnTheFirstAdapter) {
    const auto parsed = parsePadOptions(line({}));
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->layout->ID, "pitpat");
    EXPECT_EQ(parsed.options->name, "PITPAT-T01");
    EXPECT_EQ(parsed.options->adapter, "");
}

// One command line mixes three spellings that must parse alike: a value in the next argument, a
// value after an equals sign, and a double dash.
TEST(PadOptions, EveryLayoutNameAndAdapterIsTaken) {
    for (const char* layout : {"pitpat", "superun", "deerrun", "v1910"}) {
        const auto parsed = parsePadOptions(line({"-layout", layout, "--name=DEERRUN-X", "-adapter=hci12"}));
        ASSERT_TRUE(parsed.options) << layout << ": " << parsed.output;
        EXPECT_EQ(parsed.options->layout->ID, layout);
        EXPECT_EQ(parsed.options->name, "DEERRUN-X");
        EXPECT_EQ(parsed.options->adapter, "hci12");
    }
}

// A refusal leaves options empty, sets status 2 and puts the problem on the first line of output.
// The name limit is tested from both ends: an empty name, and one of 21 bytes against a limit of
// 20.
TEST(PadOptions, RefusalsNameTheProblemAndExitWithTwo) {
    const struct {
        std::vector<std::string> args;
        const char* firstLine;
    } cases[] = {
        {line({"-layout", "ftms"}), "disposition inconnue : ftms"},
        {line({"-adapter", "/org/bluez/hci0"}), "adaptateur invalide : /org/bluez/hci0 (hci0, hci1…)"},
        {line({"-adapter", "hci"}), "adaptateur invalide : hci (hci0, hci1…)"},
        {line({"-name", ""}), "nom annoncé : 1 à 20 octets"},
        {line({"-name", "A-NAME-OF-TWENTY-ONE!"}), "nom annoncé : 1 à 20 octets"},
        {line({"-name"}), "flag needs an argument: -name"},
        {line({"-speed", "3"}), "flag provided but not defined: -speed"},
        {line({"hci0"}), "argument inattendu : hci0"},
    };
    for (const auto& c : cases) {
        const auto parsed = parsePadOptions(c.args);
        EXPECT_FALSE(parsed.options) << c.firstLine;
        EXPECT_EQ(parsed.exitStatus, 2) << c.firstLine;
        // The comparison stops at the first line break, because the usage text comes after it.
        EXPECT_EQ(parsed.output.substr(0, parsed.output.find('\n')), c.firstLine);
        EXPECT_NE(parsed.output.find("-layout string"), std::string::npos) << "usage follows";
    }
}

// Help leaves options empty just as a refusal does, so a caller has to tell the two apart by exit
// status, here 0.
TEST(PadOptions, HelpPrintsTheUsageAndSucceeds) {
    const auto parsed = parsePadOptions(line({"-h"}));
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exitStatus, 0);
    EXPECT_NE(parsed.output.find("pitpat|superun|deerrun|v1910"), std::string::npos);
}

}  // namespace
