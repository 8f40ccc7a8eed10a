// The resources Archicad reads from the adapter's .grc (name, menu, identity) and those the add-on
// module exports for its host must be the same, list by list and string by string: Archicad would
// otherwise show one menu while the add-on's handler numbers another, or key the links placed on
// objects to another identity. The .grc is read with a small reader of just the syntax it uses.
#include "addon_module.h"
#include "archicad23/host/host_api.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// One resource as either side gives it: the type has four characters, and the items are strings or
// numbers, never both, since each reader fills only one list.
struct Resource {
    std::string type; // "STR#", "MDID"
    int32_t id = 0;
    std::vector<std::string> strings;
    std::vector<std::uint32_t> numbers;
};

// Resources written as  'TYPE' id "title" { items }  where the items are "strings" or decimal
// numbers, between /* */ and // comments. Anything else (escapes, preprocessor lines, other
// items) is refused rather than read in a way ResConv might not.
class GrcReader {
public:
    // A UTF-8 byte order mark at the start is skipped, so reading begins at the first resource
    // rather than failing on the mark.
    explicit GrcReader(std::string_view text) : text_(text) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF")
            at_ = 3;
    }

    // Reads resources until only blanks and comments remain; anything outside the accepted syntax
    // throws from fail, so no partial list is returned.
    std::vector<Resource> resources() {
        std::vector<Resource> all;
        // The comma operator skips blanks and comments before each test, so trailing comments end
        // the loop instead of starting a resource.
        while (skipBlank(), at_ < text_.size()) {
            Resource resource;
            resource.type = quoted('\'');
            if (resource.type.size() != 4)
                fail("a resource type has four characters");
            // number() admits values up to UINT32_MAX, but Resource::id is int32_t, so ids above
            // INT32_MAX are refused here rather than turning negative in the cast.
            const std::uint32_t id = number();
            if (id > INT32_MAX)
                fail("resource id out of range");
            resource.id = static_cast<int32_t>(id);
            quoted('"'); // the title, for people only
            expect('{');
            // A double quote starts a string item, and anything else must be a decimal number or
            // number() fails; a missing closing brace ends in peek's unexpected end.
            while (skipBlank(), peek() != '}') {
                if (peek() == '"')
                    resource.strings.push_back(quoted('"'));
                else
                    resource.numbers.push_back(number());
            }
            expect('}');
            if (!resource.strings.empty() && !resource.numbers.empty())
                fail("strings and numbers in one resource");
            all.push_back(std::move(resource));
        }
        return all;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        int line = 1;
        for (std::size_t i = 0; i < at_ && i < text_.size(); ++i)
            line += text_[i] == '\n';
        throw std::runtime_error(".grc line " + std::to_string(line) + ": " + what);
    }

    char peek() {
        if (at_ >= text_.size())
            fail("unexpected end");
        return text_[at_];
    }

    void skipBlank() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++at_;
            } else if (text_.substr(at_, 2) == "/*") {
                const std::size_t end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos)
                    fail("unterminated comment");
                at_ = end + 2;
            } else if (text_.substr(at_, 2) == "//") {
                // The newline that ends the comment is skipped as a blank on the next pass; with
                // no newline, find gives npos, which ends the loop.
                at_ = text_.find('\n', at_);
            } else {
                return;
            }
        }
    }

    void expect(char c) {
        skipBlank();
        if (peek() != c)
            fail(std::string("expected '") + c + "'");
        ++at_;
    }

    std::string quoted(char quote) {
        expect(quote);
        // Stops at the first closing quote, backslash or newline and accepts only the quote, so
        // escapes and multi-line text are refused; "" yields an empty string.
        const std::size_t end = text_.find_first_of(std::string{quote, '\\', '\n'}, at_);
        if (end == std::string_view::npos || text_[end] != quote)
            fail("unterminated text, or an escape or line break inside it");
        std::string value(text_.substr(at_, end - at_));
        at_ = end + 1;
        return value;
    }

    std::uint32_t number() {
        skipBlank();
        // Digits accumulate in 64 bits and are checked after each one, so the value stays at or
        // below UINT32_MAX * 10 + 9 and cannot wrap before the range check.
        std::uint64_t value = 0;
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
            if (value > UINT32_MAX)
                fail("number out of range");
        }
        if (at_ == start)
            fail("expected a decimal number");
        return static_cast<std::uint32_t>(value);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::string typeName(std::uint32_t fourcc) {
    return {static_cast<char>(fourcc >> 24), static_cast<char>(fourcc >> 16), static_cast<char>(fourcc >> 8),
            static_cast<char>(fourcc)};
}

// What the module exports under SVX_RESOURCES_SYMBOL, read as a host reads it.
std::vector<Resource> moduleResources() {
    // The module is unloaded before returning or throwing; each string is copied into a
    // std::string first, so the result holds no pointer into the table.
    void* module = archicad_sim::loadModule(ADDON_MODULE);
    const auto* table = static_cast<const SvxResources*>(archicad_sim::moduleSymbol(module, SVX_RESOURCES_SYMBOL));
    std::vector<Resource> all;
    for (std::uint32_t i = 0; table != nullptr && i < table->count; ++i) {
        const SvxResource& item = table->items[i];
        Resource resource{typeName(item.kind), item.id, {}, {}};
        for (std::uint32_t k = 0; k < item.count; ++k) {
            if (item.kind == SVX_RESOURCE_STRINGS)
                resource.strings.emplace_back(item.strings[k]);
            else
                resource.numbers.push_back(item.numbers[k]);
        }
        all.push_back(std::move(resource));
    }
    archicad_sim::unloadModule(module);
    if (table == nullptr)
        throw std::runtime_error("The module exports no " SVX_RESOURCES_SYMBOL);
    return all;
}

std::string nameOf(const Resource& resource) {
    return "'" + resource.type + "' " + std::to_string(resource.id);
}

// Matches on type and id together. A second match throws, so a duplicated resource is reported
// rather than one copy being compared and the other ignored.
const Resource* findIn(const std::vector<Resource>& all, const Resource& wanted) {
    const Resource* found = nullptr;
    for (const Resource& resource : all) {
        if (resource.type != wanted.type || resource.id != wanted.id)
            continue;
        if (found != nullptr)
            throw std::runtime_error(nameOf(wanted) + " appears twice");
        found = &resource;
    }
    return found;
}

template <class T> std::string shown(const T& value) {
    if constexpr (std::is_same_v<T, std::string>)
        return "\"" + value + "\"";
    else
        return std::to_string(value);
}

// A count mismatch is reported once, then items are compared by position over the shorter list and
// numbered from 1; module {"A","B"} against .grc {"A"} yields only the count line.
template <class T>
void compareItems(const std::string& name, const std::vector<T>& module, const std::vector<T>& grc,
                  std::vector<std::string>& out) {
    if (module.size() != grc.size())
        out.push_back(name + ": " + std::to_string(module.size()) + " items in the module, " +
                      std::to_string(grc.size()) + " in the .grc");
    for (std::size_t i = 0; i < module.size() && i < grc.size(); ++i)
        if (module[i] != grc[i])
            out.push_back(name + " item " + std::to_string(i + 1) + ": " + shown(module[i]) + " in the module, " +
                          shown(grc[i]) + " in the .grc");
}

// Each way in which the two disagree, in words; none when they say the same.
std::vector<std::string> differences(const std::vector<Resource>& module, const std::vector<Resource>& grc) {
    // The first loop finds module resources that are missing from the .grc or differ there, and
    // the second finds .grc resources the module lacks.
    std::vector<std::string> out;
    for (const Resource& resource : module) {
        const Resource* other = findIn(grc, resource);
        if (other == nullptr) {
            out.push_back(nameOf(resource) + " is missing from the .grc");
            continue;
        }
        compareItems(nameOf(resource), resource.strings, other->strings, out);
        compareItems(nameOf(resource), resource.numbers, other->numbers, out);
    }
    for (const Resource& resource : grc)
        if (findIn(module, resource) == nullptr)
            out.push_back(nameOf(resource) + " is not in the module");
    return out;
}

// Comparing against an empty list makes a failure print every difference at once.
TEST(AdapterResources, TheGrcSaysWhatTheModuleExports) {
    EXPECT_EQ(differences(moduleResources(), GrcReader(testing_support::readFile(ADAPTER_GRC)).resources()),
              std::vector<std::string>{});
}

} // namespace
