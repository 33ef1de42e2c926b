// The facts the tools promise their callers: every exit status a tool can end
// with has words of its own, and the tables built from the contract are the
// tools' tables.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "contract.h"
#include "lumabar_contract.h"
#include "lumabar_tables.h"
#include "torvexc_contract.h"
#include "torvexc_tables.h"

namespace {

// Every code a tool ends with: its error documents, the firmware file's
// rejection and, from `ID blink`, the CAN library's send statuses.
std::set<int> exitStatuses(const kelto::ErrorTable& table) {
    // 26 is added by hand because the tables never hold it.
    std::set<int> codes{kelto::FIRMWARE_FILE_REJECTED};
    for (const auto& [code, text] : table) codes.insert(code);
    // Send statuses are negative library values; exitStatusOf turns each into an exit code.
    for (const kelto::CanStatusInfo& s : kelto::CAN_SEND_STATUSES)
        codes.insert(kelto::exitStatusOf(s.status));
    return codes;
}

TEST(Contract, EveryExitStatusOfEitherToolHasWordsOfItsOwn) {
    std::set<int> codes = exitStatuses(lumabar::ERROR_MESSAGE);
    for (int code : exitStatuses(torvexc::ERROR_MESSAGE)) codes.insert(code);
    std::set<std::string> words;
    for (int code : codes) {
        const char* meaning = kelto::statusMeaning(code);
        ASSERT_NE(meaning, nullptr) << "no words for exit status " << code;
        // insert().second is false when another code already has the same text.
        EXPECT_TRUE(words.insert(meaning).second) << code << " shares its words: " << meaning;
    }
    // 23 distinct codes across both tools.
    EXPECT_EQ(codes.size(), 23u);
    EXPECT_EQ(kelto::statusMeaning(42), nullptr);
}

TEST(Contract, CanSendStatusesEndWithTheirLowByte) {
    // The low byte of -44089 (…53C7 in hex) is 0xC7, which is 199.
    EXPECT_EQ(kelto::exitStatusOf(ERR_CANSessionMux_NotInitialized), 199);
    EXPECT_EQ(kelto::exitStatusOf(ERR_CANSessionMux_InvalidBuffer), 202);
    EXPECT_STREQ(kelto::statusMeaning(199),
                 "the CAN library could not use the bus (status -44089)");
}

TEST(Contract, EachToolFillsTheTextsLeftToIt) {
    for (const kelto::ErrorTable* table : {&lumabar::ERROR_MESSAGE, &torvexc::ERROR_MESSAGE}) {
        for (const kelto::StatusInfo& s : kelto::STATUSES) {
            // 26 prints no error document, so it must be missing from every table.
            if (s.code == kelto::FIRMWARE_FILE_REJECTED) {
                EXPECT_EQ(table->count(s.code), 0u) << "26 prints no error document";
                continue;
            }
            ASSERT_EQ(table->count(s.code), 1u) << s.code;
            // A row with no text leaves the wording to each tool; only that an entry exists is
            // checked.
            if (s.text != nullptr) {
                EXPECT_EQ(table->at(s.code), s.text);
            }
        }
        // Every STATUSES row except 26.
        EXPECT_EQ(table->size(), std::size(kelto::STATUSES) - 1);
    }
}

TEST(Contract, TablesAreBuiltFromTheRows) {
    // One MESSAGE_ID entry per command row; torvexc adds one per setting.
    EXPECT_EQ(lumabar::MESSAGE_ID.size(), std::size(lumabar::COMMANDS));
    EXPECT_EQ(torvexc::MESSAGE_ID.size(),
              std::size(torvexc::COMMANDS) + std::size(torvexc::SETTINGS));
    EXPECT_EQ(torvexc::MESSAGE_ID.at("inverted"), 0x02071C00u);
    for (const lumabar::LightingCommand& c : lumabar::LIGHTING) {
        EXPECT_EQ(lumabar::MESSAGE_ID.count(c.word), 1u) << c.word;
        // offset + values must fit in an 8-byte frame payload.
        EXPECT_LE(c.offset + c.values, 8) << c.word;
    }
    EXPECT_EQ(lumabar::MESSAGE_ID.at(lumabar::PRESENCE_KEY), 0x08072400u);
    EXPECT_EQ(torvexc::MESSAGE_ID.at(torvexc::PRESENCE_KEY), 0x02072400u);
}

TEST(Contract, AnUpdateWaitsSeventyMillisecondsAPage) {
    // 0 pages: 200 + 1000. Each page adds its seven 10 ms pauses, 70 ms, so 64 pages add 4480.
    EXPECT_EQ(kelto::transferWaitsMs(0), 1200);
    EXPECT_EQ(kelto::transferWaitsMs(64), 200 + 64 * 70 + 1000);
}

}  // namespace
