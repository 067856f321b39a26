/*
 * Checks that the message codec writes one exact text for a value, reads what other writers may
 * send, and refuses malformed input with a located error. Helpers build sample requests, responses
 * and records, which go through encode and decode and are compared with the original. A round trip
 * alone would still pass if writer and reader changed together, so separate tables pin the written
 * bytes, the tolerated inputs and the error texts. The last tests cover token access, the debug
 * output and an external set of JSON documents found through a build-time path.
 */
#include <qov/proto/codec.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace qov::proto;

namespace {

// The fixed body holds quotes and a newline, so every round trip of a history entry also passes
// through escaping. The two optional members are left to the caller because presence and absence
// take different paths in writer and reader.
HistoryEntry history_entry(std::optional<std::string> msg_id, std::uint64_t ts, Direction dir,
                           std::optional<std::string> json) {
    return HistoryEntry{std::move(msg_id), ts, dir, "mobile-gw", "body \"quoted\"\n", std::move(json)};
}

// The timestamp needs more than 32 bits, so a narrowed ts_ms would show up as a mismatch. The body
// mixes a two-byte and a four-byte UTF-8 character to check that multi-byte text comes back byte
// for byte.
SpoolEntry spool_entry(std::optional<std::string> msg_id, std::optional<std::string> json) {
    return SpoolEntry{std::move(msg_id), 1700000000000, "star-1", "message", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                      std::move(json)};
}

// Eleven values covering nine request kinds, shared by the round-trip and token tests. Each must
// carry the token "tok", since the token test compares against that word. The numbers sit at the
// edges: 18446744073709551615 is the largest 64-bit value for after, 4294967295 the largest 32-bit
// limit. A new request kind has to be added here by hand to be covered.
std::vector<Request> every_request() {
    return {
        rpc::Pair{"tok", "phone-1"},
        rpc::Ping{"tok"},
        rpc::ListEndpoints{"tok"},
        rpc::Send{"tok", "star-1", "mobile-gw", R"({"origin":"voice","msg-id":"u-1"})",
                  "line\tone\r\nline two \\ \x01"},
        rpc::DigestSnapshot{"tok", "star-1", std::nullopt},
        rpc::DigestSnapshot{"tok", "star-1", 18446744073709551615ull},
        rpc::DigestFollow{"tok", "star-1"},
        rpc::HistoryFetch{"tok", "star-1", 0},
        rpc::HistoryFetch{"tok", "star-1", 4294967295u},
        rpc::HistoryFetchAll{"tok", 25},
        rpc::SpoolDrain{"tok", "phone-1"},
    };
}

// Includes the shapes that are easy to lose: an empty list, an entry with both optionals absent,
// an endpoint without entries, and Paired with and without its token. The Digest text is
// deliberately not JSON, which shows that the payload travels as an opaque string and is not
// parsed on the way.
std::vector<Response> every_response() {
    return {
        result::Paired{"mobile-gw", "1.1.0"},
        result::Paired{"mobile-gw", "1.1.0", "lasting-token"},
        result::Pong{},
        result::Endpoints{R"({"endpoints":["x"]})"},
        result::SendResult{"queued", true},
        result::SendResult{"failed", false},
        result::Digest{"not json at all {"},
        result::History{{}},
        result::History{{history_entry("u-1", 5, Direction::Out, R"({"a":1})"),
                         history_entry(std::nullopt, 0, Direction::In, std::nullopt)}},
        result::AllHistory{{EndpointHistory{"star-1", {history_entry("u-2", 7, Direction::In, std::nullopt)}},
                            EndpointHistory{"empty", {}}}},
        result::Drained{{spool_entry("m-1", "{}"), spool_entry(std::nullopt, std::nullopt)}},
        result::DigestDelta{R"({"seq":3})"},
        result::Error{"unauthorized"},
    };
}

// Decodes as the same type it encoded, so a Request or Response must find its kind again from the
// tag in the text. The ASSERT guards the dereference below it; it leaves only this helper, so a
// caller's loop goes on with the next value after a failure.
template <class T>
void expect_round_trip(const T& value) {
    const std::string text = encode(value);
    auto back = decode<T>(text);
    ASSERT_TRUE(back) << text << "\n" << back.error().message;
    EXPECT_EQ(*back, value) << text;
}

// The records are tried on their own as well as inside responses, because they can be encoded and
// decoded directly and then carry no "rpc" or "result" tag.
TEST(Codec, EveryKindAndRecordRoundTrips) {
    for (const auto& r : every_request()) expect_round_trip(r);
    for (const auto& r : every_response()) expect_round_trip(r);
    expect_round_trip(spool_entry("m", "{}"));
    expect_round_trip(history_entry(std::nullopt, 1, Direction::Out, std::nullopt));
    expect_round_trip(EndpointHistory{"e", {history_entry("u", 2, Direction::In, "[]")}});
}

// The writer scans texts 8 bytes at a time: put each kind of special byte at every position of texts
// around that width, and make texts that grow several-fold when escaped.
TEST(Codec, TextsRoundTripWhateverWhereTheirSpecialBytesFall) {
    for (const std::string special : {"\"", "\\", "\x01", "\n", "\xC3\xA9", "\xF0\x9F\x98\x80"}) {
        // Lengths up to 20 cover two full 8-byte blocks and a partial one. With len 20 and at 7,
        // the four-byte character takes bytes 7 to 10 of the text and so straddles the first
        // block's end. With at equal to len, the special bytes come last.
        for (std::size_t len = 0; len <= 20; ++len) {
            for (std::size_t at = 0; at <= len; ++at) {
                std::string text(len, 'a');
                text.insert(at, special);
                expect_round_trip(Response{result::Error{text}});
            }
        }
    }
    // Long texts with an escape reach the reader in pieces whose ends may cut a multi-byte character.
    for (std::size_t shift = 0; shift < 4; ++shift) {
        // The leading newline forces an escape into the text, and the shift moves all later
        // characters by 0 to 3 bytes, so that a fixed cut point meets them at different offsets.
        // The loop then adds 3000 units of 7 bytes, one four-byte and one three-byte character
        // each, about 21,000 bytes.
        std::string text = "\n" + std::string(shift, 'a');
        for (int i = 0; i < 3000; ++i) text += "\xF0\x9F\x98\x80\xE2\x82\xAC";
        expect_round_trip(Response{result::Error{text}});
        // In the raw literal, \n is the two-character JSON escape; it stands in for the real
        // newline that substr(1) drops. The closing quote and brace are left off until the decode
        // call.
        std::string bad = R"({"result":"error","message":"\n)" + text.substr(1);
        // Counting back 1000 whole units of 7 bytes lands between two characters, so the inserted
        // two bytes are the only invalid spot. This works because the closing characters are not
        // yet appended; with them the offset would fall inside a character.
        bad.insert(bad.size() - 7 * 1000, "\xE2\x82");  // a cut sequence in the middle
        EXPECT_FALSE(decode<Response>(bad + "\"}"));
    }
    std::string heavy;
    for (int i = 0; i < 5000; ++i) heavy += "\x01\"\\\xC3\xA9\t";
    expect_round_trip(Response{result::DigestDelta{heavy}});
    std::string out = "already here";  // escaping must also grow a buffer that starts with content
    encode_to(out, Response{result::DigestDelta{heavy}});
    EXPECT_EQ(out, "already here" + encode(Response{result::DigestDelta{heavy}}));
}

// Compares whole strings, so member order, spacing and the choice of escape are all part of the
// contract. An absent optional is left out rather than written as null, while a plain zero, such
// as limit 0, is still written.
TEST(Codec, WritesCompactTextInTableOrder) {
    struct Case {
        std::string written;
        std::string expected;
    };
    // Some literals are split or joined for C++ reasons. The NUL is added as a char because a C
    // string would end at it, and "a\xFF" stands apart from "b" because a hex escape would swallow
    // the letter as another digit. In the last case the bytes ED A0 80, an encoded surrogate, give
    // three replacement characters, one for each byte.
    const std::vector<Case> cases{
        {encode(Response{result::Pong{}}), R"({"result":"pong"})"},
        // A Paired without a token is written exactly as before the member existed.
        {encode(Response{result::Paired{"gw", "1.1.0"}}),
         R"({"result":"paired","endpoint":"gw","host_version":"1.1.0"})"},
        {encode(Response{result::Paired{"gw", "1.1.0", "t"}}),
         R"({"result":"paired","endpoint":"gw","host_version":"1.1.0","token":"t"})"},
        {encode(Response{result::SendResult{"queued", true}}),
         R"({"result":"send-result","outcome":"queued","success":true})"},
        {encode(Response{result::Endpoints{R"({"endpoints":["x"]})"}}),
         R"({"result":"endpoints","json":"{\"endpoints\":[\"x\"]}"})"},
        {encode(HistoryEntry{std::nullopt, 5, Direction::Out, "a", "b", std::nullopt}),
         R"({"ts_ms":5,"dir":"out","from":"a","body":"b"})"},
        {encode(SpoolEntry{"m", 9, "f", "k", "b", "{}"}),
         R"({"msg_id":"m","ts_ms":9,"from":"f","kind":"k","body":"b","json":"{}"})"},
        {encode(Request{rpc::DigestSnapshot{"t", "e", std::nullopt}}),
         R"({"rpc":"digest-snapshot","token":"t","endpoint":"e"})"},
        {encode(Request{rpc::DigestSnapshot{"t", "e", 7}}),
         R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":7})"},
        {encode(Request{rpc::HistoryFetchAll{"t", 0}}), R"({"rpc":"history-fetch-all","token":"t","limit":0})"},
        {encode(Response{result::History{{}}}), R"({"result":"history","entries":[]})"},
        // Short escapes where JSON has them, \u00XX for other controls, UTF-8 as it is.
        {encode(Response{result::Error{std::string("q\" b\\ \b\f\n\r\t \x01\x1f") + '\0' +
                                       "\x7f \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}}),
         "{\"result\":\"error\",\"message\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\\u0000\x7f "
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}"},
        // Bytes that are not UTF-8 would make the text unreadable; each becomes U+FFFD.
        {encode(Response{result::Error{"a\xFF"
                                       "b\xC3"
                                       "c\xED\xA0\x80"}}),
         "{\"result\":\"error\",\"message\":\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
    // The 17 bytes are the length that the frame test expects as prefix byte 0x11, so changing
    // this text changes that test too.
    EXPECT_EQ(encode(Response{result::Pong{}}).size(), 17u);
    // encode_to appends and keeps what the buffer already holds, which lets a caller put other
    // bytes in front of the message.
    std::string out = "prefix";
    encode_to(out, Request{rpc::Ping{"t"}});
    EXPECT_EQ(out, R"(prefix{"rpc":"ping","token":"t"})");
}

// Covers input this writer would not produce itself: other member orders, null or missing
// optionals, extra members, whitespace and needless escapes. Only meaning is compared here, as the
// same value may have many texts.
TEST(Codec, ReadsWhatOtherWritersMayProduce) {
    struct Case {
        std::string text;
        Request expected;
    };
    const std::vector<Case> requests{
        {R"({"token":"t","endpoint":"e","rpc":"digest-snapshot"})", rpc::DigestSnapshot{"t", "e", std::nullopt}},
        {R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":null})",
         rpc::DigestSnapshot{"t", "e", std::nullopt}},
        {R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":7})", rpc::DigestSnapshot{"t", "e", 7}},
        {R"({"rpc":"history-fetch","token":"t","endpoint":"e"})", rpc::HistoryFetch{"t", "e", 0}},
        {R"({"rpc":"history-fetch-all","token":"t","limit":4294967295})", rpc::HistoryFetchAll{"t", 4294967295u}},
        // Unknown members are skipped whatever their value, however often; -0 is zero.
        {R"({"x":1,"rpc":"ping","x":{"a":[1,{"b":null}]},"token":"t","x":[[]],"limit":"s"})", rpc::Ping{"t"}},
        {R"({"rpc":"history-fetch-all","token":"t","limit":-0})", rpc::HistoryFetchAll{"t", 0}},
        // Keys and values are compared after unescaping; whitespace around tokens is allowed.
        {" \n{ \"rpc\" : \"p\\u0069ng\" ,\r\n\t\"tok\\u0065n\" : \"\\u0074\" } \n", rpc::Ping{"t"}},
        {R"({"rpc":"send","token":"t","target":"a","from":"b","json_payload":"{not json","body":""})",
         rpc::Send{"t", "a", "b", "{not json", ""}},
    };
    for (const auto& c : requests) {
        auto got = decode<Request>(c.text);
        ASSERT_TRUE(got) << c.text << "\n" << got.error().message;
        EXPECT_EQ(*got, c.expected) << c.text;
    }

    // Unknown members are skipped on both sides of the tag, including arrays and objects, so the
    // reader cannot rely on the tag coming first.
    EXPECT_EQ(decode<Response>(R"({"x":[1,2],"result":"pong","y":{}})"), Response{result::Pong{}});
    // Paired's token is optional and may come anywhere; a host's further members are skipped.
    EXPECT_EQ(decode<Response>(R"({"result":"paired","endpoint":"gw","host_version":"1"})"),
              (Response{result::Paired{"gw", "1", std::nullopt}}));
    EXPECT_EQ(decode<Response>(R"({"token":"t","result":"paired","since":5,"endpoint":"gw","host_version":"1"})"),
              (Response{result::Paired{"gw", "1", "t"}}));
    EXPECT_EQ(decode<Response>(R"({"result":"paired","endpoint":"gw","host_version":"1","token":null})"),
              (Response{result::Paired{"gw", "1", std::nullopt}}));
    // The list comes before the tag, so its element type is only known afterwards.
    EXPECT_EQ(
        decode<Response>(R"({"entries":[{"kind":"k","ts_ms":1,"from":"f","body":"b","dir":5}],"result":"drained"})"),
        (Response{result::Drained{{SpoolEntry{std::nullopt, 1, "f", "k", "b", std::nullopt}}}}));
    // Here "kind" is the foreign member, as it belongs to spool entries, so its array value does
    // no harm. Null reads as absent for both optionals.
    EXPECT_EQ(
        decode<HistoryEntry>(R"({"dir":"in","json":null,"ts_ms":3,"body":"b","from":"f","kind":[],"msg_id":null})"),
        (HistoryEntry{std::nullopt, 3, Direction::In, "f", "b", std::nullopt}));
}

// The error text of a failed decode, or "" when it succeeded.
template <class T>
std::string error_of(std::string_view text) {
    auto got = decode<T>(text);
    if (got) return "";
    // EXPECT is used because ASSERT can only leave a function that returns void. Each refusal must
    // carry the same error code, whatever its text.
    EXPECT_EQ(got.error().code, qov::proto::errc::bad_message);
    return got.error().message;
}

// Each row pairs an input with a fragment of its error, so wording may change around the fragment
// but the named member and the reason may not.
TEST(Codec, RefusesWhatBreaksAReadingRule) {
    struct Case {
        // A plain function pointer fits because each instance of error_of has the same signature,
        // which lets one table mix requests, responses and single records.
        std::string (*decoder)(std::string_view);
        std::string text;
        std::string needle;  // part of the expected error text
    };
    // The full list in its fixed order; adding or renaming a request kind means changing it here.
    // Only the "Ping" row checks it, and that row also shows that tag words are case-sensitive.
    const std::string words =
        "expected one of: pair, ping, list-endpoints, send, digest-snapshot, digest-follow, "
        "history-fetch, history-fetch-all, spool-drain";
    // Positions count from 1. In the first row column 14 is the closing brace, where the missing
    // token becomes certain; in the three-line row, column 9 is the closing quote of the repeated
    // key. Numbers fail one past their range, 4294967296 for limit and 18446744073709551616 for
    // after, and 1e2 is refused although it equals 100. A repeated known member is an error even
    // when the second value is null.
    const std::vector<Case> cases{
        {error_of<Request>, R"({"rpc":"ping"})", "missing member \"token\" at line 1, column 14"},
        {error_of<Request>, R"({"device":"d","rpc":"pair"})", "missing member \"token\""},
        {error_of<Request>, R"({"rpc":"spool-drain","token":"t"})", "missing member \"device\""},
        {error_of<Request>, R"({"rpc":"ping","token":"t","token":"u"})", "member \"token\" given twice"},
        {error_of<Request>, R"({"rpc":"ping","token":"t","rpc":"ping"})", "member \"rpc\" given twice"},
        {error_of<Request>, R"({"token":"t","rpc":"ping","rpc":"ping"})", "member \"rpc\" given twice"},
        {error_of<Request>, R"({"rpc":"Ping","token":"t"})", "unknown \"rpc\" word \"Ping\"; " + words},
        {error_of<Request>, R"({"token":"t","rpc":"pong"})", "unknown \"rpc\" word \"pong\""},
        {error_of<Request>, R"({"rpc":5,"token":"t"})", "member \"rpc\" must be a string"},
        {error_of<Request>, R"({"result":"pong"})", "missing member \"rpc\""},
        {error_of<Request>, R"({"rpc":"history-fetch-all","token":"t","limit":null})", "member \"limit\" must be"},
        {error_of<Request>, R"({"rpc":"history-fetch-all","token":"t","limit":4294967296})", "member \"limit\""},
        {error_of<Request>, R"({"rpc":"history-fetch-all","token":"t","limit":-1})", "member \"limit\""},
        {error_of<Request>, R"({"rpc":"history-fetch-all","token":"t","limit":1.5})", "member \"limit\""},
        {error_of<Request>, R"({"rpc":"history-fetch-all","token":"t","limit":1e2})", "member \"limit\""},
        {error_of<Request>, R"({"rpc":"history-fetch-all","token":"t","limit":"3"})", "member \"limit\""},
        {error_of<Request>, R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":18446744073709551616})",
         "member \"after\""},
        {error_of<Request>, R"({"rpc":"ping","token":5})", "member \"token\" must be a string"},
        {error_of<Request>, R"({"rpc":"ping","token":null})", "member \"token\" must be a string"},
        {error_of<Request>, R"({"rpc":"ping","token":["t"]})", "member \"token\" must be a string"},
        {error_of<Request>, R"({"rpc":"ping","token":"t"} {})", "after the JSON value at line 1, column 28"},
        {error_of<Request>, R"(["ping","t"])", "expected a JSON object"},
        {error_of<Request>, R"("ping")", "expected a JSON object"},
        {error_of<Request>, "", "invalid JSON"},
        {error_of<Request>, R"({"rpc":"ping","token":"t",})", "invalid JSON"},
        {error_of<Request>, "{\"rpc\":\"ping\",\"token\":\"t\xFF\"}", "invalid JSON"},
        {error_of<Request>, "{\"rpc\":\"ping\",\n\"token\":\"t\",\n  \"token\":\"u\"}", "at line 3, column 9"},
        {error_of<Response>, R"({"result":"send-result","outcome":"queued","success":"true"})", "member \"success\""},
        {error_of<Response>, R"({"result":"send-result","outcome":"queued"})", "missing member \"success\""},
        {error_of<Response>, R"({"result":"history","entries":{}})", "member \"entries\" must be an array"},
        {error_of<Response>, R"({"result":"history","entries":[{"ts_ms":1,"dir":"out","from":"f","body":"b"},3]})",
         "member \"entries\" must hold only objects"},
        {error_of<Response>, R"({"entries":[{"ts_ms":1,"dir":"out","from":"f"}],"result":"history"})",
         "missing member \"body\""},
        {error_of<Response>, R"({"result":"Pong"})",
         "unknown \"result\" word \"Pong\"; expected one of: paired, pong,"},
        {error_of<HistoryEntry>, R"({"ts_ms":1,"dir":"IN","from":"f","body":"b"})",
         "member \"dir\" must be \"in\" or \"out\""},
        {error_of<HistoryEntry>, R"({"ts_ms":1,"from":"f","body":"b"})", "missing member \"dir\""},
        {error_of<HistoryEntry>, R"({"ts_ms":1,"dir":"in","from":"f","body":"b","json":"a","json":null})",
         "member \"json\" given twice"},
        {error_of<SpoolEntry>, R"({"ts_ms":1,"from":"f","body":"b"})", "missing member \"kind\""},
        {error_of<SpoolEntry>, R"({"ts_ms":1,"from":"f","kind":"k","body":"b","msg_id":7})", "member \"msg_id\""},
        {error_of<EndpointHistory>, R"({"endpoint":"e"})", "missing member \"entries\""},
    };
    for (const auto& c : cases) {
        // A decode that wrongly succeeds gives an empty string, which holds neither the needle nor
        // a position, so both checks below fail and the row is reported.
        const std::string error = c.decoder(c.text);
        EXPECT_NE(error.find(c.needle), std::string::npos) << c.text << "\n  gave: " << error;
        EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    }
}

// Reads the token through the Request itself, without the caller knowing which kind it holds.
TEST(Codec, TokenOfEveryRequestKind) {
    for (const auto& r : every_request()) EXPECT_EQ(r.token(), "tok") << r;
}

// Pins the stream output used in failure messages, which differs from the wire text: the kind's
// name comes first, optionals show as None or Some(...), and absent members are printed too.
// Strings are quoted and escaped, so a backslash followed by a quote prints as two backslashes and
// an escaped quote.
TEST(Codec, DebugForms) {
    auto print = [](const auto& v) {
        std::ostringstream os;
        os << v;
        return os.str();
    };
    EXPECT_EQ(print(Response{result::Paired{"mobile-gw", "1.1.0"}}),
              R"(Paired { endpoint: "mobile-gw", host_version: "1.1.0", token: None })");
    EXPECT_EQ(print(Response{result::Pong{}}), "Pong");
    EXPECT_EQ(print(Response{result::SendResult{"queued", true}}),
              R"(SendResult { outcome: "queued", success: true })");
    EXPECT_EQ(print(HistoryEntry{"u-1", 5, Direction::Out, "a", "b", std::nullopt}),
              R"(HistoryEntry { msg_id: Some("u-1"), ts_ms: 5, dir: Out, from: "a", body: "b", json: None })");
    EXPECT_EQ(print(Request{rpc::DigestSnapshot{"t", "e", 7}}),
              R"(DigestSnapshot { token: "t", endpoint: "e", after: Some(7) })");
    EXPECT_EQ(print(Request{rpc::Send{"t", "x", "y", R"({"a":"\"})", "b"}}),
              R"(Send { token: "t", target: "x", from: "y", json_payload: "{\"a\":\"\\\"}", body: "b" })");
    EXPECT_EQ(print(Response{result::History{{}}}), "History { entries: [] }");
    // Value-initialised entries also pin the defaults: time 0, direction In, empty strings and no
    // optionals.
    EXPECT_EQ(
        print(EndpointHistory{"e", {HistoryEntry{}, HistoryEntry{}}}),
        "EndpointHistory { endpoint: \"e\", entries: [HistoryEntry { msg_id: None, ts_ms: 0, dir: In, from: \"\", "
        "body: \"\", json: None }, HistoryEntry { msg_id: None, ts_ms: 0, dir: In, from: \"\", body: \"\", "
        "json: None }] }");
    EXPECT_EQ(
        print(Response{result::Drained{{SpoolEntry{std::nullopt, 1, "f", "k", "b", "{}"}}}}),
        R"(Drained { entries: [SpoolEntry { msg_id: None, ts_ms: 1, from: "f", kind: "k", body: "b", json: Some("{}") }] })");
    // The debug form uses the capitalised name, whereas the wire text has "in".
    EXPECT_EQ(print(Direction::In), "In");
}

// Each JSONTestSuite parsing case, placed as the value of an unknown member: accepted documents must
// be skipped, rejected ones must fail the whole message, and none may crash or hang the reader.
TEST(Codec, JsonTestSuiteAsUnknownMemberValue) {
    const std::filesystem::path dir = QOV_JSON_TEST_SUITE_DIR;
    // A machine without the suite skips this test instead of failing it, so a passing run alone
    // does not show that these cases were tried.
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no test suite at " << dir;
    int seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        const std::string name = file.path().filename().string();
        std::ifstream in(file.path(), std::ios::binary);
        // The file is taken as raw bytes, opened in binary mode, because some cases turn on exact
        // bytes that text handling could alter.
        const std::string content{std::istreambuf_iterator<char>(in), {}};
        const std::string text = R"({"rpc":"ping","token":"t","x":)" + content + "}";
        auto got = decode<Request>(text);
        ++seen;
        if (name.starts_with("y_")) {
            // The message after << is evaluated only when the check fails, so error() is not asked
            // of a successful result. As EXPECT carries on after a failure, the value is tested
            // again before it is dereferenced.
            EXPECT_TRUE(got) << name << ": " << got.error().message;
            if (got) {
                EXPECT_EQ(*got, Request{rpc::Ping{"t"}}) << name;
            }
        } else if (name.starts_with("n_")) {
            EXPECT_FALSE(got) << name << " was accepted";
        }
    }
    // Without a lower bound, an empty or wrong directory would pass with nothing checked.
    EXPECT_GT(seen, 300);
}

}  // namespace
