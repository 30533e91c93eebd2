/*
 * Renders gathered families as exposition text by appending to one string. GatherText obtains the
 * families and WriteText walks them in order, giving each a header and then its sample lines; a
 * histogram series expands into bucket, sum and count lines. Labels and values go through shared
 * helpers, so escaping and number style are the same everywhere.
 */
#include "lib/observability/metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "lib/observability/metrics/registry.h"

namespace lib::observability::metrics {

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Negative zero compares equal to zero, so it is written without a sign.
  if (v == 0) {
    out += '0';
    return;
  }
  // One buffer serves both conversions. The view named text points into it and must not be used
  // after the fixed conversion has overwritten it.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exp = 0;
  auto e = text.find('e');
  // from_chars accepts a minus sign but no plus sign, so a plus is skipped. 123456 gives
  // "1.23456e+05" and exponent 5, hence the fixed form; 1e6 gives exponent 6 and keeps "1e+06".
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  // Shortest 'g' switches to the exponent form below 1e-4 and from 1e+06 on.
  if (exp < -4 || exp >= 6) {
    out.append(text);
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fixed.ptr - buf);
}

namespace {

// Label values stand in quotes and need quotes escaped; help text does not, so there a quote falls
// through and is written as it is.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

// An empty extra_name means no extra label, and extra_value is then ignored. The extra label goes
// after the sorted ones.
void appendSample(std::string& out, std::string_view name, std::string_view suffix, const Labels& labels,
                  std::string_view extra_name, double extra_value, double value) {
  out += name;
  out += suffix;
  if (!labels.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += "=\"";
      appendEscaped(out, v, true);
      out += '"';
    }
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      AppendFloat(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendFloat(out, value);
  out += '\n';
}

}  // namespace

void WriteText(std::string& out, const std::vector<MetricFamily>& families) {
  for (const auto& family : families) {
    if (family.metrics.empty()) continue;
    out += "# HELP ";
    out += family.name;
    out += ' ';
    appendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += TypeName(family.type);
    out += '\n';
    for (const auto& m : family.metrics) {
      if (family.type != MetricType::kHistogram) {
        appendSample(out, family.name, "", m.labels, {}, 0, m.value);
        continue;
      }
      for (const auto& b : m.buckets) {
        appendSample(out, family.name, "_bucket", m.labels, "le", b.upper_bound,
                     static_cast<double>(b.cumulative_count));
      }
      // The stored buckets leave out +Inf, so it is written from the total count, which also
      // covers values above the last bound.
      appendSample(out, family.name, "_bucket", m.labels, "le", std::numeric_limits<double>::infinity(),
                   static_cast<double>(m.count));
      appendSample(out, family.name, "_sum", m.labels, {}, 0, m.sum);
      appendSample(out, family.name, "_count", m.labels, {}, 0, static_cast<double>(m.count));
    }
  }
}

Result<std::string> GatherText(const Registry& registry) {
  auto families = registry.Gather();
  if (!families.ok()) return families.error();
  std::string out;
  WriteText(out, *families);
  return out;
}

}  // namespace lib::observability::metrics
