/*
 * Reads a metrics page in one pass, line by line, and stops at the first fault. A HELP line opens
 * a family, a TYPE line must name that same family, and samples are taken only once both have
 * come, so the current family and the types seen so far decide what each later line may be. Check
 * error before using the rest: after a fault the result still holds whatever was read ahead of it.
 */
#pragma once
// A strict reader of the Prometheus text exposition format (0.0.4) for the metrics tests: each sample
// belongs to the family of the HELP and TYPE lines just before it, label values use only the format's
// escapes, and every value is a number. What it reads back is each series ("name{labels}" as written)
// with its value.

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qov::testing {

struct Exposition {
    std::map<std::string, double, std::less<>> samples;     // by series as written
    std::map<std::string, std::string, std::less<>> types;  // family name to its TYPE
    std::string error;                                      // empty when the text is well formed

    // The key is matched character for character, so label order and escapes must be spelt as on
    // the page. An absent series gives nullopt, which keeps it apart from one whose value is 0.
    std::optional<double> value(std::string_view series) const {
        const auto it = samples.find(series);
        if (it == samples.end()) return std::nullopt;
        return it->second;
    }
};

// Also checks label names. A digit may not come first: "p99" passes, "9p" does not.
inline bool metric_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

inline Exposition read_exposition(std::string_view text) {
    Exposition out;
    std::string family;  // the family whose HELP and TYPE came last
    std::set<std::string> helped;
    std::size_t line_no = 0;
    // Returns a copy of out as filled so far. The line number is 0 when the fault is found before
    // the loop starts.
    const auto bad = [&](std::string_view why, std::string_view line) {
        out.error = "line " + std::to_string(line_no) + ": " + std::string(why) + ": " + std::string(line);
        return out;
    };
    // The loop relies on this: with a final line feed, find always succeeds, so end + 1 never
    // wraps round from npos.
    if (!text.empty() && text.back() != '\n') return bad("the text does not end with a line feed", "");
    while (!text.empty()) {
        ++line_no;
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
            const std::string_view rest = line.substr(7);
            const auto space = rest.find(' ');
            if (space == std::string_view::npos) return bad("a comment without its text", line);
            const std::string name(rest.substr(0, space));
            if (!metric_name(name)) return bad("not a metric name", line);
            if (line[2] == 'H') {
                // Names stay in the set for the whole page, so a family cannot be reopened after
                // another one.
                if (!helped.insert(name).second) return bad("a second HELP", line);
                family = name;
            } else {
                const std::string_view type = rest.substr(space + 1);
                if (type != "counter" && type != "gauge" && type != "untyped" && type != "summary" &&
                    type != "histogram")
                    return bad("an unknown type", line);
                if (name != family || out.types.contains(name)) return bad("a TYPE apart from its HELP", line);
                out.types.emplace(name, type);
            }
            continue;
        }
        if (line.empty() || line.front() == '#') return bad("an empty line or a stray comment", line);
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        const std::string_view name = line.substr(0, i);
        if (!metric_name(name)) return bad("not a metric name", line);
        if (name != family || !out.types.contains(family)) return bad("a sample outside its family", line);
        if (i < line.size() && line[i] == '{') {
            // Each round starts with i on '{' or ','. In a{k="v"} 1 the name is at 2, '=' at 3,
            // the value at 5 and its closing quote at 6; i then leaves the loop on '}' at 7.
            for (;;) {
                ++i;
                const std::size_t label_start = i;
                while (i < line.size() && line[i] != '=') ++i;
                if (i + 1 >= line.size() || line[i + 1] != '"' ||
                    !metric_name(line.substr(label_start, i - label_start)))
                    return bad("a malformed label", line);
                i += 2;
                for (; i < line.size() && line[i] != '"'; ++i) {
                    if (line[i] != '\\') continue;
                    // Steps over the escaped character, so that \" does not end the value.
                    if (++i >= line.size() || (line[i] != '\\' && line[i] != '"' && line[i] != 'n'))
                        return bad("an escape the format does not have", line);
                }
                if (++i >= line.size()) return bad("an unended label value", line);
                if (line[i] == '}') break;
                if (line[i] != ',') return bad("labels not separated by commas", line);
            }
            ++i;
        }
        if (i >= line.size() || line[i] != ' ') return bad("no value", line);
        const std::string_view value = line.substr(i + 1);
        double number = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        // The number must fill the rest of the line: an empty value, a second space or a trailing
        // timestamp is refused.
        if (ec != std::errc() || ptr != value.data() + value.size()) return bad("a value that is not a number", line);
        if (!out.samples.emplace(std::string(line.substr(0, i)), number).second) return bad("a series twice", line);
    }
    // Empty text also ends here, with no error and no samples.
    return out;
}

}  // namespace qov::testing
