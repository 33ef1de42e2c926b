/*
 * Keeps the run's selected ToolProfile in one file-local pointer and builds the word and error
 * tables that a profile points to.
 */
#include "tool.h"

#include "contract.h"

namespace kelto {

namespace {
const ToolProfile* selected = nullptr;
}

ErrorTable withSharedErrors(const StatusText* toolTexts, size_t count) {
    ErrorTable table;
    // The tool's texts go in first. emplace keeps the first entry for a code, so a tool text
    // overrides the shared one, and shared null texts are skipped.
    for (size_t i = 0; i < count; ++i) table.emplace(toolTexts[i].code, toolTexts[i].text);
    for (const StatusInfo& status : STATUSES)
        if (status.text != nullptr) table.emplace(status.code, status.text);
    return table;
}

MessageIdTable messageIdTable(std::initializer_list<WordRows> parts) {
    MessageIdTable table;
    for (const WordRows& part : parts)
        for (size_t i = 0; i < part.count; ++i)
            table.emplace(part.rows[i].word, part.rows[i].messageId);
    return table;
}

void setTool(const ToolProfile& profile) {
    selected = &profile;
}

const ToolProfile& tool() {
    return *selected;
}

uint32_t messageIdOf(const std::string& word) {
    // find leaves the table unchanged and yields 0 for an unknown word, where operator[] would
    // have inserted it.
    const auto it = selected->messageIds->find(word);
    return it == selected->messageIds->end() ? 0 : it->second;
}

}  // namespace kelto
