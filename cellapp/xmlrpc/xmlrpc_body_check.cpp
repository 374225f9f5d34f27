#include "xmlrpc_body_check.h"

#include <array>
#include <string_view>
#include <vector>

namespace {
constexpr std::size_t NONE = std::string_view::npos;

// The element name of a tag's text (without the angle brackets).
std::string_view name_of(std::string_view tag)
{
    return tag.substr(0, tag.find_first_of(" \t\r\n/>"));
}

// Comments and CDATA sections: skipped whole, as text.
struct Section {
    std::string_view open;
    std::string_view close;
};
constexpr std::array<Section, 2> SECTIONS{{{"<!--", "-->"}, {"<![CDATA[", "]]>"}}};

// The parser knows neither sections nor their ends: when it is led into one
// it reads what follows as markup, and with these it would nest.
constexpr std::string_view NESTING_MARKUP[] = {"<value", "<member"};

// The sections of a body. A section whose end is missing is none: its text
// is read as tags.
class Sections {
public:
    explicit Sections(std::string_view body) : m_body(body)
    {
        for (std::size_t k = 0; k < SECTIONS.size(); ++k)
            m_last_close[k] = body.rfind(SECTIONS[k].close);
    }

    // The end (the position after it) of the section that begins at `at`,
    // NONE when none does; its text into inside.
    std::size_t end_of(std::size_t at, std::string_view& inside) const
    {
        for (std::size_t k = 0; k < SECTIONS.size(); ++k) {
            const Section& section = SECTIONS[k];
            if (m_body.compare(at, section.open.size(), section.open) != 0)
                continue;
            const std::size_t from = at + section.open.size();
            // Without an end after it, no search: a body of unended
            // sections is read in one pass.
            if (m_last_close[k] == NONE || m_last_close[k] < from)
                return NONE;
            const std::size_t close = m_body.find(section.close, from);
            inside = m_body.substr(from, close - from);
            return close + section.close.size();
        }
        return NONE;
    }

private:
    std::string_view m_body;
    std::array<std::size_t, SECTIONS.size()> m_last_close{};
};

std::string nesting_refusal(std::string_view inside)
{
    for (std::string_view markup : NESTING_MARKUP)
        if (inside.find(markup) != NONE)
            return "a comment or CDATA section holding \"" + std::string(markup) + "\"";
    return "";
}

// The parser takes a member's name from the next "<name>" wherever it lies,
// passing over any closing tag before it while it stays in the member: such
// a tag would end elements here that the parser still nests in.
std::string member_refusal(std::string_view body, const Sections& sections, std::size_t after_member)
{
    const std::size_t name = body.find("<name>", after_member);
    const std::size_t limit = name == NONE ? body.size() : name;
    for (std::size_t at = body.find('<', after_member); at < limit; at = body.find('<', at + 1)) {
        std::string_view inside;
        const std::size_t end = sections.end_of(at, inside);
        if (end != NONE)
            at = end - 1;
        else if (body.compare(at, 2, "</") == 0)
            return "a closing tag </" + std::string(name_of(body.substr(at + 2)).substr(0, 32)) +
                   "> between <member> and its <name>";
    }
    return "";
}
}  // namespace

std::string xmlrpc_body_refusal(const std::string& text, std::size_t max_depth)
{
    if (text.find('\0') != std::string::npos)
        return "a NUL byte in the body";
    const std::string_view body(text);
    const Sections sections(body);
    std::vector<std::string_view> open;
    for (std::size_t at = body.find('<'); at != NONE; at = body.find('<', at)) {
        std::string_view inside;
        if (const std::size_t end = sections.end_of(at, inside); end != NONE) {
            if (std::string refusal = nesting_refusal(inside); !refusal.empty())
                return refusal;
            at = end;
            continue;
        }
        const std::size_t end = body.find('>', at);
        if (end == NONE)
            break;  // no further tag: the parser reports what is left
        const std::string_view tag = body.substr(at + 1, end - at - 1);
        at = end + 1;
        if (tag.find('<') != NONE)
            return "a tag inside a tag";
        if (tag.empty() || tag.front() == '?' || tag.front() == '!' || tag.back() == '/')
            continue;  // declaration or empty element
        if (tag.front() == '/') {
            if (open.empty() || open.back() != name_of(tag.substr(1)))
                return "a closing tag </" + std::string(name_of(tag.substr(1)).substr(0, 32)) + "> that matches none";
            open.pop_back();
        } else if (open.size() == max_depth) {
            return "elements nested deeper than " + std::to_string(max_depth);
        } else {
            if (tag == "member")
                if (std::string refusal = member_refusal(body, sections, at); !refusal.empty())
                    return refusal;
            open.push_back(name_of(tag));
        }
    }
    return "";
}
