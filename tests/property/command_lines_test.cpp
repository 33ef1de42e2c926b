// Property: whatever command line the tools accept, the simulated bus stays
// readable. Random command lines of both tools (every lighting command with
// values over the whole range they accept, names, settings, blink, ID
// changes, reset, queries, an update by ID) run one after another on one
// simulated bus, in-process on virtual time; after each, the bus reads as
// `kelto_sim list` reads it and still holds every device.
//
// The sequence is drawn from a fixed seed; KELTO_PROPERTY_SEED=N draws
// another, KELTO_PROPERTY_LINES=N sets the number of lines per tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lumabar_contract.h"
#include "lumabar_tables.h"
#include "scratch_dir.h"
#include "sim_tools.h"
#include "torvexc_contract.h"
#include "torvexc_tables.h"
#include "virtual_clock.h"

namespace {

using Args = std::vector<std::string>;

unsigned long envNumber(const char* name, unsigned long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
}

// A small image of two pages at 0x0000 and 0x0040: four 16-byte records each.
std::string writeImage(const std::string& dir) {
    std::string text;
    for (int address = 0; address < 128; address += 16) {
        unsigned sum = 16 + (address >> 8) + (address & 0xFF);
        char line[64];
        int n = std::snprintf(line, sizeof line, ":10%04X00", address);
        for (int i = 0; i < 16; ++i) {
            const int byte = (address + i * 7) & 0xFF;
            sum += byte;
            n += std::snprintf(line + n, sizeof line - n, "%02X", byte);
        }
        std::snprintf(line + n, sizeof line - n, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    text += ":00000001FF\n";
    const std::string path = dir + "/image.hex";
    std::ofstream(path) << text;
    return path;
}

// Random command lines the tools accept, for the devices on the bus.
class Lines {
  public:
    Lines(unsigned long seed, std::string image) : rng_(seed), image_(std::move(image)) {}

    // A decimal numeral that fits a signed 32-bit integer, mostly a byte.
    std::string value() {
        switch (pick(6)) {
            case 0:
                return std::to_string(pick(256) + 256 * pick(256));
            case 1:
                return std::to_string(std::uniform_int_distribution<long>(0, 2147483647)(rng_));
            case 2:
                return "00" + std::to_string(pick(256));
            default:
                return std::to_string(pick(256));
        }
    }

    // blink's seconds: also empty (0) and numerals past 2147483647 (saturating).
    std::string seconds() {
        switch (pick(5)) {
            case 0:
                return "";
            case 1:
                return std::to_string(pick(1000000)) + "0000000000000";
            default:
                return value();
        }
    }

    // A name write's words: 8 bytes in all, any byte but NUL.
    Args nameWords() {
        Args words;
        int room = 8;
        for (int w = pick(3) + 1; w > 0 && room > 0; --w) {
            std::string word;
            for (int n = pick(room) + 1; n > 0; --n)
                word.push_back(static_cast<char>(pick(3) == 0 ? 128 + pick(128) : 33 + pick(94)));
            room -= static_cast<int>(word.size()) + 1;
            words.push_back(word);
        }
        return words;
    }

    std::string deviceId(const std::vector<int>& ids) {
        if (!ids.empty() && pick(8) != 0) return std::to_string(ids[pick(ids.size())]);
        return std::to_string(1 + pick(59));
    }

    // What every tool takes after a device ID: names, blink, ID change,
    // serial, versions, an update.
    Args shared(const std::string& id) {
        switch (pick(8)) {
            case 0:
                return {id, "name"};
            case 1: {
                Args a{id, "name"};
                for (auto& w : nameWords()) a.push_back(w);
                return a;
            }
            case 2:
                return {id, "blink", seconds()};
            case 3:
                return {id, "id", std::to_string(1 + pick(59))};
            case 4:
                return {id, "serial"};
            case 5:
                return {id, "versions"};
            case 6:
                return {id, "firmware", image_};
            default:
                return {pick(2) ? "scan" : kelto::LIST_WORD};
        }
    }

    Args lumabar(const std::vector<int>& ids) {
        const std::string id = deviceId(ids);
        if (pick(3) == 0) return shared(id);
        const auto& c = lumabar::LIGHTING[pick(std::size(lumabar::LIGHTING))];
        Args a{id, c.word};
        for (int v = 0; v < c.values; ++v) a.push_back(value());
        return a;
    }

    Args torvexc(const std::vector<int>& ids) {
        const std::string id = deviceId(ids);
        if (pick(3) == 0) return shared(id);
        const std::string word = torvexc::SETTINGS[pick(std::size(torvexc::SETTINGS))].word;
        if (pick(2) == 0) return {id, word};
        return {id, word, value()};
    }

  private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    std::mt19937_64 rng_;
    std::string image_;
};

std::string shown(const Args& args) {
    std::string s;
    for (const auto& a : args) s += " '" + a + "'";
    return s;
}

// The IDs of `kind` in a `kelto_sim list` document.
std::vector<int> idsOf(const nlohmann::json& list, const char* kind) {
    std::vector<int> ids;
    for (const auto& d : list["devices"])
        if (d["kind"] == kind) ids.push_back(d["id"].get<int>());
    return ids;
}

// Statuses of a command line the tool accepted: it ran (0, 99) or the bus
// answered otherwise (10 not heard, 12 nobody, 13 no answer, 14 ID taken).
const std::set<int> RAN = {0, 10, 12, 13, 14, kelto::NO_RESULT};

TEST(CommandLines, EveryAcceptedLineLeavesTheSimulatedBusReadable) {
    const unsigned long seed = envNumber("KELTO_PROPERTY_SEED", 20261213);
    const unsigned long count = envNumber("KELTO_PROPERTY_LINES", 1000);
    ScratchDir dir("kelto-property");
    useSimBus(dir.path() + "/bus");
    virtualClockReset();
    resetSimBus();
    Lines lines(seed, writeImage(dir.path()));

    nlohmann::json list;
    std::string why;
    ASSERT_TRUE(simBusList(&list, &why)) << why;
    const size_t devices = list["devices"].size();
    std::map<int, int> statuses;
    for (unsigned long i = 0; i < 2 * count; ++i) {
        const bool lighting = i % 2 == 0;
        const Args args = lighting ? lines.lumabar(idsOf(list, lumabar::KIND))
                                   : lines.torvexc(idsOf(list, torvexc::KIND));
        const std::string where = "seed " + std::to_string(seed) + ", line " + std::to_string(i) +
                                  ":" + (lighting ? " kelto_lumabar" : " kelto_torvexc") +
                                  shown(args);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = lighting ? runOnSimBus(lumabar::PROFILE, lumabar::lumabarMain, args)
                                    : runOnSimBus(torvexc::PROFILE, torvexc::torvexcMain, args);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(RAN.count(status)) << where << " ended with " << status << ": " << out;
        ++statuses[status];
        ASSERT_TRUE(simBusList(&list, &why)) << where << ": " << why;
        ASSERT_EQ(list["devices"].size(), devices) << where << ": " << list.dump();
    }
    std::printf("seed %lu, %lu lines per tool; exit statuses:", seed, count);
    for (const auto& [status, n] : statuses) std::printf(" %d: %d", status, n);
    std::printf("\n");
    // The lines reached the devices: most ran, lighting commands among them.
    EXPECT_GT(statuses[kelto::NO_RESULT], static_cast<int>(count / 3));
    EXPECT_GT(statuses[0], static_cast<int>(count / 3));
}

}  // namespace
