/*
 * Writes and reads history lines through the HISTORY_MEMBERS and HISTORY_KINDS tables, and keeps
 * the flasher-run counts in their text form. HistoryLine finds the record's kind, takes its
 * members from HistoryMembersOf and writes each through its member pointer. ParseHistoryLine reads
 * a flat JSON object, matches each key with FindHistoryMember, stores values through Store, then
 * checks the common members and the kind's required ones. FlashCountsText and ParseFlashCounts
 * convert between counts and text, and CountFlashes folds each record into running counts.
 */
#include "upgrade/history_format.h"

#include <algorithm>
#include <iterator>

#include "console/json_writer.h"

namespace {

// Keeps a value of a member the tables know in its field; false when its
// type or text is not the member's.
bool Store(HistoryRecord* r, const HistoryMember& member, const FlatJsonValue& value) {
    // A value of the wrong JSON type is refused, so "status":"0" for the Number member makes the
    // line unreadable.
    if (value.type != member.type) return false;
    switch (member.type) {
        case HistoryType::Text:
            // The member's check runs before anything is stored; "component":"bios" fails
            // IsFlashComponent.
            if (member.allowed != nullptr && !member.allowed(value.text)) return false;
            r->*member.text = value.text;
            return true;
        case HistoryType::Flag: r->*member.flag = value.flag; return true;
        case HistoryType::Number: r->*member.number = value.number; return true;
    }
    return false;
}

// Holds only for pointers into HISTORY_MEMBERS, such as FindHistoryMember returns; the index sizes
// and addresses the reader's `present` array.
size_t MemberIndex(const HistoryMember* member) { return static_cast<size_t>(member - HISTORY_MEMBERS); }

}  // namespace

bool IsFlashComponent(const std::string& value) {
    for (const char* component : FLASH_COMPONENTS) {
        if (value == component) return true;
    }
    return false;
}

namespace {

// The place of `component` in FLASH_COMPONENTS; FLASH_COMPONENTS.size() for none.
size_t FlashComponentIndex(const std::string& component) {
    for (size_t i = 0; i < FLASH_COMPONENTS.size(); i++) {
        if (component == FLASH_COMPONENTS[i]) return i;
    }
    return FLASH_COMPONENTS.size();
}

// The longest count FlashCountsText's form takes: far beyond any history,
// far below an overflow.
constexpr size_t COUNT_DIGITS_MAX = 15;

// A count of at most COUNT_DIGITS_MAX digits at `at`, without sign or
// leading zero.
bool TakeCount(const std::string& text, size_t* at, unsigned long long* value) {
    const size_t first = *at;
    *value = 0;
    // Stops after 15 digits, so the value stays below 10^15 and cannot overflow; a 16th digit then
    // fails the check below.
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *at - first < COUNT_DIGITS_MAX)
        *value = *value * 10 + static_cast<unsigned long long>(text[(*at)++] - '0');
    // A single "0" passes, but "07" is refused because its first digit is a zero and it has more
    // than one.
    const bool digits = *at > first && (*at - first == 1 || text[first] != '0');
    return digits && (*at == text.size() || text[*at] < '0' || text[*at] > '9');
}

}  // namespace

std::string FlashCountsText(const FlashCounts& counts) {
    std::string text;
    for (size_t i = 0; i < FLASH_COMPONENTS.size(); i++) {
        // Components with no runs are left out, so all-zero counts give "".
        if (counts.succeeded[i] == 0 && counts.failed[i] == 0) continue;
        if (!text.empty()) text += ", ";
        // Succeeded 3 and failed 1 for boot_code, with 2 and 0 for pxe, give "boot_code 3 1, pxe 2
        // 0".
        text += std::string(FLASH_COMPONENTS[i]) + " " + std::to_string(counts.succeeded[i]) + " " +
                std::to_string(counts.failed[i]);
    }
    return text;
}

bool ParseFlashCounts(const std::string& text, FlashCounts* counts) {
    FlashCounts read;
    std::array<bool, FLASH_COMPONENTS.size()> seen = {};
    size_t at = 0;
    while (at < text.size()) {
        if (at > 0) {
            // Every entry after the first must follow ", "; a trailing ", " then fails at the
            // missing space.
            if (text.compare(at, 2, ", ") != 0) return false;
            at += 2;
        }
        const size_t space = text.find(' ', at);
        if (space == std::string::npos) return false;
        const size_t component = FlashComponentIndex(text.substr(at, space - at));
        // An unknown name, or one seen already, rejects the whole text.
        if (component == FLASH_COMPONENTS.size() || seen[component]) return false;
        seen[component] = true;
        at = space + 1;
        // TakeCount refuses a digit right after the number, and the loop demands ", " before the
        // next entry, so trailing text fails.
        if (!TakeCount(text, &at, &read.succeeded[component]) || text.compare(at, 1, " ") != 0) return false;
        at++;
        if (!TakeCount(text, &at, &read.failed[component])) return false;
    }
    *counts = read;
    return true;
}

bool IsFlashCountsText(const std::string& value) {
    FlashCounts counts;
    return ParseFlashCounts(value, &counts);
}

void CountFlashes(FlashCounts* counts, const HistoryRecord& record) {
    FlashCounts before;
    // Taking the maximum rather than the sum keeps runs from being counted twice while older files
    // are still read: with 2 boot_code successes counted and "boot_code 3 0" carried, the count
    // becomes 3.
    if (!record.flashes_before.empty() && ParseFlashCounts(record.flashes_before, &before)) {
        for (size_t i = 0; i < FLASH_COMPONENTS.size(); i++) {
            counts->succeeded[i] = std::max(counts->succeeded[i], before.succeeded[i]);
            counts->failed[i] = std::max(counts->failed[i], before.failed[i]);
        }
    }
    // Any kind may carry flashes_before, so it is folded in before this return.
    if (record.event != HISTORY_FLASH) return;
    const size_t component = FlashComponentIndex(record.component);
    if (component == FLASH_COMPONENTS.size()) return;
    (record.status == 0 ? counts->succeeded : counts->failed)[component]++;
}

const HistoryKind* FindHistoryKind(const std::string& event) {
    for (const HistoryKind& kind : HISTORY_KINDS) {
        if (event == kind.event) return &kind;
    }
    return nullptr;
}

const HistoryMember* FindHistoryMember(const std::string& key) {
    for (const HistoryMember& member : HISTORY_MEMBERS) {
        if (key == member.key) return &member;
    }
    return nullptr;
}

std::vector<const HistoryMember*> HistoryMembersOf(const HistoryKind& kind) {
    std::vector<const HistoryMember*> members;
    for (size_t i = 0; i < HISTORY_COMMON_MEMBERS; i++) members.push_back(&HISTORY_MEMBERS[i]);
    for (const char* key : kind.members) {
        // A kind's list ends at its first null entry.
        if (key == nullptr) break;
        members.push_back(FindHistoryMember(key));
    }
    return members;
}

bool HistoryMemberWritten(const HistoryMember& member, const HistoryRecord& record) {
    // Flags, numbers and required texts are always written, so "status":0 appears; only an empty
    // optional text is left out.
    return !member.optional || member.type != HistoryType::Text || !(record.*member.text).empty();
}

std::string HistoryLine(const HistoryRecord& r) {
    std::vector<const HistoryMember*> members;
    const HistoryKind* kind = FindHistoryKind(r.event);
    if (kind != nullptr) {
        members = HistoryMembersOf(*kind);
    } else {
        // A record of an unknown event is written with the four common members only.
        for (size_t i = 0; i < HISTORY_COMMON_MEMBERS; i++) members.push_back(&HISTORY_MEMBERS[i]);
    }
    std::string line = "{";
    for (const HistoryMember* member : members) {
        if (!HistoryMemberWritten(*member, r)) continue;
        // The line holds only "{" before the first member, so every later member gets a comma.
        if (line.size() > 1) line += ",";
        line += JsonQuote(member->key) + ":";
        switch (member->type) {
            case HistoryType::Text: line += JsonQuote(r.*member->text); break;
            case HistoryType::Flag: line += r.*member->flag ? "true" : "false"; break;
            case HistoryType::Number: line += std::to_string(r.*member->number); break;
        }
    }
    return line + "}\n";
}

HistoryLineVerdict ParseHistoryLine(const std::string& line, HistoryRecord* record) {
    std::vector<FlatJsonMember> members;
    if (!ReadFlatJsonObject(line, &members)) return HistoryLineVerdict::Unreadable;
    HistoryRecord r;
    std::array<bool, std::size(HISTORY_MEMBERS)> present = {};
    for (const FlatJsonMember& read : members) {
        const HistoryMember* member = FindHistoryMember(read.key);
        // Unknown keys are neither stored nor checked for duplicates.
        if (member == nullptr) continue;  // a member of a later version
        // A member twice could make the reader believe either value.
        if (present[MemberIndex(member)] || !Store(&r, *member, read.value)) return HistoryLineVerdict::Unreadable;
        present[MemberIndex(member)] = true;
    }
    // Present but empty values count as missing.
    if (r.time.empty() || r.run.empty() || r.event.empty()) return HistoryLineVerdict::Unreadable;
    for (size_t i = 0; i < HISTORY_COMMON_MEMBERS; i++) {
        if (!present[i]) return HistoryLineVerdict::Unreadable;
    }
    const HistoryKind* kind = FindHistoryKind(r.event);
    // The kind is looked up only after the common members are valid, so UnknownKind always means a
    // well-formed line.
    if (kind == nullptr) return HistoryLineVerdict::UnknownKind;
    for (const HistoryMember* member : HistoryMembersOf(*kind)) {
        // Optional members may be missing, but an end without exit_code is unreadable.
        if (!member->optional && !present[MemberIndex(member)]) return HistoryLineVerdict::Unreadable;
    }
    *record = r;
    return HistoryLineVerdict::Record;
}
