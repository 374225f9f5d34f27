// The demo cell's ENI as the busmaster tests edit it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

using Eni_Edit = std::pair<std::string, std::string>;  // from, to

// The demo cell's ENI (DEMO_ENI) written to path with each edit made
// everywhere.
inline void write_edited_demo_eni(const std::string& path, const std::vector<Eni_Edit>& edits)
{
    std::string text = read_file(DEMO_ENI);
    for (const Eni_Edit& e : edits)
        for (std::size_t at = text.find(e.first); at != std::string::npos;
             at = text.find(e.first, at + e.second.size()))
            text.replace(at, e.first.size(), e.second);
    write_file(path, text);
}

// The slaves' validation of a state (data "0200" PREOP, "0400" SAFEOP)
// waiting for OP instead, with the largest Timeout (three times it is about
// 74 days): it never validates.
inline Eni_Edit validation_waiting_for_op(const std::string& data)
{
    const std::string tail = "</Data>\n            <DataMask>1f00</DataMask>\n            <Timeout>";
    return {"<Data>" + data + tail + "3000</Timeout>", "<Data>0800" + tail + "2147483647</Timeout>"};
}
