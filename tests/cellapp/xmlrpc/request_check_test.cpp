// A request as its bytes arrive, in any pieces, and the check of its body
// before the library parses it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmlrpc_body_check.h"
#include "xmlrpc_request.h"

namespace {
using Status = Xmlrpc_Request_Reader::Status;

// Counts header and body together: a 40-byte header announcing 990 bytes is refused, although the
// body alone would fit.
constexpr std::size_t LIMIT = 1000;

// One row of the table: the pieces are appended one by one, and what the reader yields over all of
// them is compared with the other fields. bodies and keep_alive run in parallel, one entry for
// each whole request.
struct Framing {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> bodies;  // taken in order
    std::vector<bool> keep_alive;     // of each
    Status last;                      // after the bodies
};

// Has to stay above FRAMINGS, which uses it while being initialised: objects of one source file
// are initialised in the order they are defined.
const std::string CALL = "<methodCall><methodName>m</methodName></methodCall>";

// The length field is computed from the body, so rows that need a wrong or missing length write
// their request out by hand. Each entry in fields must bring its own line end.
std::string post(const std::string& version, const std::string& fields, const std::string& body)
{
    return "POST /RPC2 HTTP/" + version + "\r\n" + fields + "Content-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// With CALL as body the header takes 43 bytes and the body 51, so a cut at 50 falls 7 bytes into
// the body and one at 60 leaves 34 bytes awaited. The Http10 row puts four requests in one piece,
// with a stray line end between two of them; the reader goes on past a request that is not to be
// kept alive. The last two rows straddle the limit: the first line is 17 bytes, so 983 more make
// exactly 1000 and are still incomplete, while 1017 are refused.
const Framing FRAMINGS[] = {
    {"OneRequest", {post("1.1", "", CALL)}, {CALL}, {true}, Status::INCOMPLETE},
    {"BlankLineSplit",
     {post("1.1", "", CALL).substr(0, 50), post("1.1", "", CALL).substr(50)},
     {CALL},
     {true},
     Status::INCOMPLETE},
    {"ByteByByte", {}, {CALL}, {true}, Status::INCOMPLETE},  // pieces filled below
    {"LineFeedsOnly", {"POST / HTTP/1.1\ncontent-LENGTH:   3 \n\nabc"}, {"abc"}, {true}, Status::INCOMPLETE},
    {"Http10ClosesUnlessKeptAlive",
     {post("1.0", "", "a") + post("1.0", "Connection: Keep-Alive\r\n", "b") + "\r\n" + post("1.1", "", "c") +
      post("1.1", "connection: close\r\n", "d")},
     {"a", "b", "c", "d"},
     {false, true, true, false},
     Status::INCOMPLETE},
    {"BodyAwaited", {post("1.1", "", CALL).substr(0, 60)}, {}, {}, Status::INCOMPLETE},
    {"NoLength", {"POST / HTTP/1.1\r\nHost: x\r\n\r\n"}, {}, {}, Status::REFUSED},
    {"LengthZero", {post("1.1", "", "")}, {}, {}, Status::REFUSED},
    {"LengthNotDigits", {"POST / HTTP/1.1\r\nContent-length: -5\r\n\r\n"}, {}, {}, Status::REFUSED},
    {"TwoLengths", {"POST / HTTP/1.1\r\nContent-length: 1\r\nContent-length: 2\r\n\r\nab"}, {}, {}, Status::REFUSED},
    {"LengthOverTheLimit", {"POST / HTTP/1.1\r\nContent-length: 990\r\n\r\n"}, {}, {}, Status::REFUSED},
    {"HugeLength", {"POST / HTTP/1.1\r\nContent-length: 99999999999999999999\r\n\r\n"}, {}, {}, Status::REFUSED},
    {"HeaderWithoutEnd", {"POST / HTTP/1.1\r\n" + std::string(LIMIT, 'x')}, {}, {}, Status::REFUSED},
    {"HeaderUpToTheLimit", {"POST / HTTP/1.1\r\n" + std::string(LIMIT - 17, 'x')}, {}, {}, Status::INCOMPLETE},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Framing;
// failures then show the row's name instead of its raw bytes.
void PrintTo(const Framing& f, std::ostream* os)
{
    *os << f.name;
}

class Request_Framing : public ::testing::TestWithParam<Framing> {};

TEST_P(Request_Framing, TakesWholeRequestsAndRefusesWhatCannotBeRead)
{
    // A copy, because the pieces of one row are filled in here.
    Framing f = GetParam();
    // An empty list marks the ByteByByte row, whose request is cut after every byte and so also
    // inside each line end.
    if (f.pieces.empty())
        for (char c : post("1.1", "", CALL))
            f.pieces.emplace_back(1, c);
    Xmlrpc_Request_Reader reader(LIMIT);
    std::vector<std::string> bodies;
    std::vector<bool> keep_alive;
    Status status = Status::INCOMPLETE;
    std::string reason;
    for (const std::string& piece : f.pieces) {
        reader.append(piece.data(), piece.size());
        Xmlrpc_Request request;
        // One piece can complete several requests, so the reader is asked until it has no whole
        // one left: five calls for the single Http10 piece, four WHOLE and one INCOMPLETE.
        while ((status = reader.next(request, reason)) == Status::WHOLE) {
            bodies.push_back(request.body);
            keep_alive.push_back(request.keep_alive);
        }
        // Nothing more is appended after a refusal, so the status compared below is the refusal
        // itself.
        if (status == Status::REFUSED)
            break;
    }
    EXPECT_EQ(bodies, f.bodies);
    EXPECT_EQ(keep_alive, f.keep_alive);
    EXPECT_EQ(status, f.last);
    // Both ways round: a refusal must give a reason, and any other outcome must leave it empty.
    EXPECT_EQ(reason.empty(), f.last != Status::REFUSED) << reason;
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, Request_Framing, ::testing::ValuesIn(FRAMINGS),
                         [](const ::testing::TestParamInfo<Framing>& p) { return std::string(p.param.name); });

// The depth is exactly the argument: 2 gives "<e><e></e></e>".
std::string nested(int depth)
{
    std::string body;
    for (int i = 0; i < depth; ++i)
        body += "<e>";
    for (int i = 0; i < depth; ++i)
        body += "</e>";
    return body;
}

TEST(Body_Check, RefusesNulMismatchAndDepthBeyondTheLimit)
{
    // The limit is inclusive: 64 levels pass and 65 do not. Tags are paired by name and in order,
    // so "</a><a></a>" fails at its first tag. The NUL is added as a separate string because
    // inside the literal it would end the text there.
    const struct {
        std::string body;
        const char* refusal;  // "" when accepted
    } cases[] = {
        {"<?xml version=\"1.0\"?><!-- a > b --><methodCall><methodName>m</methodName><params/></methodCall>", ""},
        {"<value attr='1' ><array><data/></array></value >", ""},
        {"<methodCall><methodName>m</methodName>", ""},  // unfinished: for the parser to answer
        {nested(64), ""},
        {nested(65), "elements nested deeper than 64"},
        {"<a>x" + std::string(1, '\0') + "</a>", "a NUL byte in the body"},
        {"<a></b></a>", "a closing tag </b> that matches none"},
        {"</a><a></a>", "a closing tag </a> that matches none"},
        {"<a><x<b></a>", "a tag inside a tag"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xmlrpc_body_refusal(c.body, 64), c.refusal) << c.body.substr(0, 80);
}

// A struct whose members close their elements before their <name>: the
// library's parser looks for the <name> past those closing tags and nests
// one value deeper per member, while the tags pair up at a depth of six.
std::string members_closed_before_their_names(int levels)
{
    // Both loops close whatever they open within the same pass, so the tag depth does not grow
    // with levels and stays far below 64. A plain depth count would therefore accept this body.
    std::string body = "<methodCall><methodName>m</methodName><params><param>";
    for (int i = 0; i < levels; ++i)
        body += "<value><struct><member></member></struct></value><name>n</name>";
    body += "<value><i4>1</i4></value>";
    for (int i = 0; i < levels; ++i)
        body +=
            "<member></member><value><struct><member><name>x</name><value><i4>1</i4></value></member></struct></value>";
    return body + "</param></params></methodCall>";
}

// Puts the text where a parameter's value belongs, already three elements deep.
std::string call_with(const std::string& param)
{
    return "<methodCall><methodName>m</methodName><params><param>" + param + "</param></params></methodCall>";
}

TEST(Body_Check, CommentsCdataAndMembersAsTheParserReadsThem)
{
    // The % marks the place between the member tag and its name; the helper below replaces it, so
    // an empty text gives an ordinary struct.
    const std::string member =
        "<value><struct><member>%<name>a</name><value><i4>1</i4></value></member></struct></value>";
    const auto between_member_and_name = [&](const std::string& text) {
        return call_with(member.substr(0, member.find('%')) + text + member.substr(member.find('%') + 1));
    };
    // A "<" inside a comment or CDATA section is accepted as text, but the start of a value or
    // member tag there is refused. The section with both a closing value tag and a member tag is
    // refused for the member tag.
    const struct {
        std::string body;
        const char* refusal;  // "" when accepted
    } cases[] = {
        {call_with("<value><string><![CDATA[a < b && c<d]]></string></value>"), ""},
        {"<?xml version=\"1.0\"?><!-- a < b, <i>c</i> --><methodCall><methodName>m</methodName></methodCall>", ""},
        {between_member_and_name(""), ""},
        {between_member_and_name("\r\n  <!-- a < b -->\r\n  "), ""},
        // The parser reads these sections as markup: a value or a member in one nests.
        {"<methodCall><methodName>m</methodName><!--<params><param><value><array><data><value><i4>1</i4></value>"
         "</data></array></value></param></params>--></methodCall>",
         "a comment or CDATA section holding \"<value\""},
        {call_with("<value><string><![CDATA[</value><member>]]></string></value>"),
         "a comment or CDATA section holding \"<member\""},
        // Not a section: its end is missing.
        {"<methodCall><!-- a < b ><methodName>m</methodName></methodCall>", "a tag inside a tag"},
        {between_member_and_name("</member><member>"), "a closing tag </member> between <member> and its <name>"},
        {members_closed_before_their_names(30), "a closing tag </member> between <member> and its <name>"},
    };
    // The limit is 64 here too, so the 30-level body is refused by the rule on member tags and not
    // for its depth.
    for (const auto& c : cases)
        EXPECT_EQ(xmlrpc_body_refusal(c.body, 64), c.refusal) << c.body.substr(0, 120);
}
}  // namespace
