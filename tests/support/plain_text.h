// Log text without the terminal colour codes of the programs' log lines.

#pragma once

#include <string>

// text without its colour sequences (ESC '[', digits and ';', then 'm'). One
// pass with no regular expression: the tests read a whole log at every poll,
// and a sanitizer build's std::regex made each read cost more as the log grew.
inline std::string without_colour(const std::string& text)
{
    std::string plain;
    plain.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t escape = text.find('\x1b'); escape != std::string::npos; escape = text.find('\x1b', from)) {
        plain.append(text, from, escape - from);
        std::size_t end = escape + 1;
        if (end < text.size() && text[end] == '[') {
            ++end;
            while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';'))
                ++end;
            if (end < text.size() && text[end] == 'm') {
                from = end + 1;
                continue;
            }
        }
        plain.append(text, escape, end - escape);  // not a colour code: kept as it stands
        from = end;
    }
    plain.append(text, from, std::string::npos);
    return plain;
}
