#pragma once

// The check of an XML-RPC request body before the library parses it: the
// library's parser recurses once per nested value and reads the body as a C
// string, so a body must hold no NUL byte, its tags must pair up and its
// elements may nest only so deep. Comments and CDATA sections are skipped
// whole; the parser knows neither and may be led into one, so one that holds
// a value or a member is refused. The parser looks for a member's name past
// whatever follows its <member>: a closing tag there is refused, since it
// would end elements here that the parser still nests in.

#include <cstddef>
#include <string>

// Why the body may not be parsed ("" when it may).
std::string xmlrpc_body_refusal(const std::string& body, std::size_t max_depth);
