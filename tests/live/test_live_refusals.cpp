// What the live init shows when it cannot start a live system: every refusal says what the user
// can do, and the closing line says that the machine restarts, as it does.
#include <gtest/gtest.h>

#include <string>

#include "refusals.h"

namespace {

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

TEST(LiveRefusals, EveryRefusalSaysWhatToDoAndThatTheMachineRestarts)
{
    for (int k = 0; k < static_cast<int>(live_refusal::count); k++) {
        SCOPED_TRACE("refusal " + std::to_string(k));
        live_refusal kind = static_cast<live_refusal>(k);
        std::string advice = live_refusal_advice(kind);
        EXPECT_GT(advice.size(), 20u);
        std::string shown = joined(live_refusal_lines("the reason.", kind, 60));
        EXPECT_NE(shown.find("  the reason.\n  " + advice + "\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Press Enter to restart the machine (it restarts by itself in 60 seconds)"),
                  std::string::npos) << shown;
        EXPECT_EQ(shown.find("returns by itself"), std::string::npos) << shown;
    }
}

TEST(LiveRefusals, AFileInTooManyPiecesIsToldToBeCopiedInOnePiece)
{
    for (live_refusal kind : {live_refusal::too_many_pieces, live_refusal::no_device_mapper,
                              live_refusal::pieces_not_joined})
        EXPECT_EQ(live_refusal_advice(kind).rfind("Copy it again in one piece", 0), 0u) << live_refusal_advice(kind);
}

} // namespace
