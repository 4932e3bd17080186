/*
 * Supplies the data that lets the URL conformance tests tell an expected libidn2 refusal from a
 * real failure. The tests look up an entry's input in one of two lists after comparing the
 * parser's result with the data. A listed input whose result now agrees with the data fails the
 * test, so stale entries have to be removed. A listed input that still disagrees must have been
 * refused as invalid_domain, and its reason must be a name in kReasons. The URL list must also be
 * used up exactly, and the host list is parsed once more on its own.
 */
#pragma once
// The web-platform-tests host cases where libidn2 and the UTS #46 processing
// that the URL Standard asks for part ways, each with libidn2's refusal.
// libidn2 implements IDNA2008 with the UTS #46 mapping: it disallows code
// points (symbols, historic scripts) that UTS #46 takes as valid, always
// applies the hyphen rules to U-labels and the 63-byte label limit, and its
// Unicode tables are older than the data's.
#include <string_view>

namespace url_wpt {

// One input that the parser may refuse although the data expects a result. It is an aggregate of
// two views, so the lists can be constexpr and need no allocation; the views point at string
// literals, which live as long as the program. Lookup walks a list from the front and stops at the
// first equal input, so a second entry with the same input would not be reached. In kUrlExceptions
// the number of excused data entries must equal the length of the list, so adding an input there
// means checking how many times the data holds it.
struct Exception {
  std::string_view input;
  // A key into kReasons, matched by equality; a misspelt name fails the test for that input. The
  // tests see the parser's own error, which is invalid_domain for each of these refusals, so they
  // do not compare this name with the code libidn2 returned. Whoever adds an entry has to find out
  // the code and write it down here, and a code not used before needs its own row in kReasons
  // first.
  std::string_view reason;
};

// What each libidn2 refusal means.
inline constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
    {"IDN2_DISALLOWED", "IDNA2008 disallows a code point that UTS #46 takes as valid"},
    {"IDN2_2HYPHEN", "IDNA2008 refuses \"--\" in the third and fourth places of a U-label; UTS #46 without CheckHyphens takes it"},
    {"IDN2_HYPHEN_STARTEND", "IDNA2008 refuses a U-label that starts or ends with \"-\"; UTS #46 without CheckHyphens takes it"},
    {"IDN2_PUNYCODE_BIG_OUTPUT", "the A-label is longer than 63 bytes; libidn2 always checks DNS lengths, the URL Standard does not"},
    {"IDN2_UNASSIGNED", "a code point that is unassigned in the Unicode version of libidn2's tables"},
};

// Inputs of urltestdata.json.
inline constexpr Exception kUrlExceptions[] = {
    {"ftp://%e2%98%83", "IDN2_DISALLOWED"},   // U+2603 SNOWMAN
    {"https://%e2%98%83", "IDN2_DISALLOWED"},
};

// Inputs of toascii.json and IdnaTestV2.json.
inline constexpr Exception kHostExceptions[] = {
    {"-.xn----ptf", "IDN2_HYPHEN_STARTEND"},
    {"-.xn--6vj", "IDN2_DISALLOWED"},
    {"-.xn--mlj8559d", "IDN2_DISALLOWED"},
    {"-\u2020", "IDN2_HYPHEN_STARTEND"},
    {"-\u3002\u2E90", "IDN2_HYPHEN_STARTEND"},
    {"-\uFF61\u2E90", "IDN2_HYPHEN_STARTEND"},
    {"-\U000102F7\U00016F91\u3002\U000E01AC", "IDN2_HYPHEN_STARTEND"},
    {".xn--ss--bi1b", "IDN2_HYPHEN_STARTEND"},
    {"1.ASSBCSSSSSSSSD\u03A3\u03A3SSSSSSSSSSSSSSSSESSSSSSSSSSSSSSSSSSSSXSSSSSSSSSSSSSSSSSSSSYSSSSSSSSSSSSSSSS\u0302SSZ", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1.ASSBCSSSSSSSSD\u03A3\u03A3SSSSSSSSSSSSSSSSESSSSSSSSSSSSSSSSSSSSXSSSSSSSSSSSSSSSSSSSSYSSSSSSSSSSSSSSS\u015CSSZ", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1.Assbcssssssssd\u03C3\u03C3ssssssssssssssssessssssssssssssssssssxssssssssssssssssssssyssssssssssssssss\u0302ssz", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1.Assbcssssssssd\u03C3\u03C3ssssssssssssssssessssssssssssssssssssxssssssssssssssssssssysssssssssssssss\u015Dssz", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1.assbcssssssssd\u03C3\u03C3ssssssssssssssssessssssssssssssssssssxssssssssssssssssssssyssssssssssssssss\u0302ssz", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1.assbcssssssssd\u03C3\u03C3ssssssssssssssssessssssssssssssssssssxssssssssssssssssssssysssssssssssssss\u015Dssz", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1.xn----zw5a.xn--kp5b", "IDN2_HYPHEN_STARTEND"},
    {"1.xn--assbcssssssssdssssssssssssssssessssssssssssssssssssxssssssssssssssssssssysssssssssssssssssz-pxq1419aa", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1234567890A\u03081234567890123456789012345678901234567890123456", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1234567890a\u03081234567890123456789012345678901234567890123456", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1234567890\u00C41234567890123456789012345678901234567890123456", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1234567890\u00E41234567890123456789012345678901234567890123456", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"1\U0001DA19\u2E16.", "IDN2_DISALLOWED"},
    {"84\U0001D23B.\U000102F5\u26E7", "IDN2_DISALLOWED"},
    {"9\u9681\u2BEE.", "IDN2_DISALLOWED"},
    {"A.B..-Q--A\u0308-.E", "IDN2_2HYPHEN"},
    {"A.B..-Q--\u00C4-.E", "IDN2_2HYPHEN"},
    {"A.b..-Q--A\u0308-.E", "IDN2_2HYPHEN"},
    {"A.b..-Q--\u00C4-.E", "IDN2_2HYPHEN"},
    {"a.b..-q--a\u0308-.e", "IDN2_2HYPHEN"},
    {"a.b..-q--\u00E4-.e", "IDN2_2HYPHEN"},
    {"a.b..xn---q----jra.e", "IDN2_2HYPHEN"},
    {"a\u2020--", "IDN2_2HYPHEN"},
    {"ss.xn--lgd921mvv0m", "IDN2_DISALLOWED"},
    {"ss.\U000102F3\u2D0C\u0FB8", "IDN2_DISALLOWED"},
    {"ss\u3002\U000102F3\u2D0C\u0FB8", "IDN2_DISALLOWED"},
    {"ss\uAAF6\u18A5.\u22B6\u2D21\u2D16", "IDN2_DISALLOWED"},
    {"ss\uFF61\U000102F3\u2D0C\u0FB8", "IDN2_DISALLOWED"},
    {"x01234567890123456789012345678901234567890123456789012345678901\u2020", "IDN2_DISALLOWED"},
    {"xn----1fa1788k.", "IDN2_HYPHEN_STARTEND"},
    {"xn----3vs.xn--0kj", "IDN2_HYPHEN_STARTEND"},
    {"xn----991iq40y.", "IDN2_HYPHEN_STARTEND"},
    {"xn----o9p.xn--rc9a", "IDN2_HYPHEN_STARTEND"},
    {"xn----zmb.1-", "IDN2_HYPHEN_STARTEND"},
    {"xn----zmb.xn--rlj2573p", "IDN2_HYPHEN_STARTEND"},
    {"xn--1-5bt6845n.", "IDN2_DISALLOWED"},
    {"xn--1-o7j0610f..xn----381i", "IDN2_HYPHEN_STARTEND"},
    {"xn--12345678901234567890123456789012345678901234567890123456-fxe", "IDN2_PUNYCODE_BIG_OUTPUT"},
    {"xn--3xa.xn--1-gocmu97674d.", "IDN2_DISALLOWED"},
    {"xn--4xa.xn--1-gocmu97674d.", "IDN2_DISALLOWED"},
    {"xn--53h", "IDN2_DISALLOWED"},
    {"xn--59e.xn----5jd", "IDN2_HYPHEN_STARTEND"},
    {"xn--7a", "IDN2_DISALLOWED"},
    {"xn--84-s850a.xn--59h6326e", "IDN2_DISALLOWED"},
    {"xn--9-mfs8024b.", "IDN2_DISALLOWED"},
    {"xn--ej0b.xn----d87b", "IDN2_HYPHEN_STARTEND"},
    {"xn--fc9a.xn----qmg097k469k", "IDN2_HYPHEN_STARTEND"},
    {"xn--hwe.xn--ss-ci1ub261a", "IDN2_DISALLOWED"},
    {"xn--hwe.xn--zca4946pblnc", "IDN2_DISALLOWED"},
    {"xn--ilj2659d.xn--5-dug9054m", "IDN2_DISALLOWED"},
    {"xn--ju8a625r.xn--hpb0073k", "IDN2_DISALLOWED"},
    {"xn--mbm8237g..xn--7-7hf", "IDN2_UNASSIGNED"},
    {"xn--pkf", "IDN2_DISALLOWED"},
    {"xn--pt9c.xn--0kjya", "IDN2_DISALLOWED"},
    {"xn--r97c.", "IDN2_DISALLOWED"},
    {"xn--ss-4epx629f.xn--ifh802b6a", "IDN2_DISALLOWED"},
    {"xn--ve6h.xn--jgb1694kz0b2176a", "IDN2_DISALLOWED"},
    {"xn--xn--a--gua.pt", "IDN2_2HYPHEN"},
    {"xn--zca.xn--lgd921mvv0m", "IDN2_DISALLOWED"},
    {"\u00A1", "IDN2_DISALLOWED"},
    {"\u00DF.\U000102F3\u2D0C\u0FB8", "IDN2_DISALLOWED"},
    {"\u00DF\u3002\U000102F3\u2D0C\u0FB8", "IDN2_DISALLOWED"},
    {"\u00DF\uFF61\U000102F3\u2D0C\u0FB8", "IDN2_DISALLOWED"},
    {"\u03A3.\u0641\u0645\u064A\U0001F79B1.", "IDN2_DISALLOWED"},
    {"\u03C2.\u0641\u0645\u064A\U0001F79B1.", "IDN2_DISALLOWED"},
    {"\u03C3.\u0641\u0645\u064A\U0001F79B1.", "IDN2_DISALLOWED"},
    {"\u16AD.\U0001D320SS\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD.\U0001D320Ss\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD.\U0001D320ss\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD.\U0001D320\u00DF\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD\u3002\U0001D320SS\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD\u3002\U0001D320Ss\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD\u3002\U0001D320ss\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD\u3002\U0001D320\u00DF\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD\uFF61\U0001D320SS\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD\uFF61\U0001D320Ss\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD\uFF61\U0001D320ss\U00016AF1", "IDN2_DISALLOWED"},
    {"\u16AD\uFF61\U0001D320\u00DF\U00016AF1", "IDN2_DISALLOWED"},
    {"\u188C.-\u085A", "IDN2_HYPHEN_STARTEND"},
    {"\u188C\uFF0E-\u085A", "IDN2_HYPHEN_STARTEND"},
    {"\u19DA", "IDN2_DISALLOWED"},
    {"\u2615", "IDN2_DISALLOWED"},
    {"\u2D1A\U000102F8.5\uD7F6\u103A", "IDN2_DISALLOWED"},
    {"\u2D1A\U000102F8\U000E0104\u30025\uD7F6\u103A", "IDN2_DISALLOWED"},
    {"\u2D1A\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A", "IDN2_DISALLOWED"},
    {"\u3A1B\U00018C4E.\u30027\u0D01", "IDN2_UNASSIGNED"},
    {"\uA5F7\U00011180.\u075D\U00010A52", "IDN2_DISALLOWED"},
    {"\uA846\u3002\u2184\u0FB5\u1102\u116A\u11C1-", "IDN2_HYPHEN_STARTEND"},
    {"\uA846\u3002\u2184\u0FB5\uB1AE-", "IDN2_HYPHEN_STARTEND"},
    {"\U000102F7.", "IDN2_DISALLOWED"},
    {"\U00010A57.\u2D09\u2D15", "IDN2_DISALLOWED"},
    {"\U0001E915.\U00010B90\U0001E881\U00010E60\u0624", "IDN2_DISALLOWED"},
    {"\U0001E915.\U00010B90\U0001E881\U00010E60\u0648\u0654", "IDN2_DISALLOWED"},
    {"\U0001E937.\U00010B90\U0001E881\U00010E60\u0624", "IDN2_DISALLOWED"},
    {"\U0001E937.\U00010B90\U0001E881\U00010E60\u0648\u0654", "IDN2_DISALLOWED"},
    {"\U000E013D-.-\u0DCA", "IDN2_HYPHEN_STARTEND"},
    {"\U000E013D-\uFF0E-\u0DCA", "IDN2_HYPHEN_STARTEND"},
    {"\U000E0193\u26CF-\u3002\uA852", "IDN2_HYPHEN_STARTEND"},
};

}  // namespace url_wpt
