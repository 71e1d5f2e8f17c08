// Mailbox names between the wire (modified UTF-7) and people, and the choice of the Sent folder.
#include <gtest/gtest.h>

#include "mail/imap/shared_steps.hpp"
#include "mail/imap/mailbox_name.hpp"

using namespace velmorind::mail;

// Each pair is a readable name and its modified UTF-7 wire form, checked in both directions and
// through shown_name, so every case must map exactly both ways. A plain "&" becomes "&-" because
// "&" opens an encoded run, and the empty name stays empty.
TEST(MailboxName, RoundTripsOfValidNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"INBOX", "INBOX"},
        {"보낸편지함", "&vPSwuNO4ycDVaA-"},
        {"INBOX.보낸편지함", "INBOX.&vPSwuNO4ycDVaA-"},
        {"R&D", "R&-D"},
        {"&", "&-"},
        {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501's example
        {"Entwürfe", "Entw&APw-rfe"},
        {"\xf0\x9f\x98\x80 mail", "&2D3eAA- mail"},  // outside the BMP: a surrogate pair
        {"tab\there", "tab&AAk-here"},                  // control characters are encoded too
        {"", ""},
    };
    for (const auto& [text, wire] : cases) {
        EXPECT_EQ(mailbox::encode_utf7(text), wire) << text;
        // For a valid name shown_name must give the same text as a successful decode, so the
        // display never differs from the decoded name.
        auto decoded = mailbox::decode_utf7(wire);
        // ASSERT rather than EXPECT, so the dereference on the next line never runs on a failed
        // decode; a failure ends the whole test, not just this case.
        ASSERT_TRUE(decoded) << wire;
        EXPECT_EQ(*decoded, text) << wire;
        EXPECT_EQ(mailbox::shown_name(wire), text) << wire;
    }
}

// decode_utf7 must refuse every one of these, yet shown_name still gives something to display.
// Valid UTF-8 comes back unchanged, including raw UTF-8 that is not modified UTF-7. A byte like
// 0xff becomes the three bytes EF BF BD.
TEST(MailboxName, BytesThatAreNotModifiedUtf7ShowAsText) {
    const std::pair<std::string, std::string> cases[] = {
        {"&Jjo!", "&Jjo!"},                    // not base64
        {"&vPSw", "&vPSw"},                    // never ended
        {"&2D0-", "&2D0-"},                    // half a surrogate pair
        {"&AAA-", "&AAA-"},                    // NUL
        {"&vPSwuNO4ycDVaB-", "&vPSwuNO4ycDVaB-"},  // stray bits after the last character
        {"Sent\xff", "Sent\xef\xbf\xbd"},      // 8-bit, not UTF-8
        {"보낸", "보낸"},                        // a server that lists raw UTF-8
    };
    for (const auto& [wire, shown] : cases) {
        // The refusal lets callers tell a real encoded name from a name only passed through for
        // display.
        EXPECT_FALSE(mailbox::decode_utf7(wire)) << wire;
        EXPECT_EQ(mailbox::shown_name(wire), shown) << wire;
    }
    // Not UTF-8: passed through, so at least nothing is lost.
    EXPECT_EQ(mailbox::encode_utf7("Sent\xff"), "Sent\xff");
}

namespace {

// Builds a listed mailbox as a LIST answer would give it: name keeps the wire bytes and shown is
// derived from them. shown must be set before name is moved from, or it would read a moved-from
// string. The delimiter defaults to "." and only the "/" cases pass another.
detail::Mailbox box(std::string name, std::vector<std::string> attributes = {},
                    std::string delimiter = ".") {
    detail::Mailbox m;
    m.shown = mailbox::shown_name(name);
    m.name = std::move(name);
    m.delimiter = std::move(delimiter);
    m.attributes = std::move(attributes);
    return m;
}

}  // namespace

// names_sent judges only the level after the last delimiter, and ignores case ("INBOX.SENT" is
// true). "Sent.Old" is false because its last level is "Old", while "Old Sent" with "/" holds the
// word as its own level. The word must start at a word boundary and end there or run into Mail,
// Items or Messages. That is why "Consent", "Résent" and "Sentry" fail, and "SentMailbox" and
// "Sentitems2" fail because more follows.
TEST(SentFolder, TheLastLevelHoldsSentAsAWordOrRunTogetherWithMailItemsOrMessages) {
    const std::pair<detail::Mailbox, bool> cases[] = {
        {box("Sent"), true},          {box("Sent Items"), true},       {box("Sent-Mail"), true},
        {box("SentMail"), true},      {box("[Gmail]/Sent Mail", {}, "/"), true},
        {box("INBOX.SENT"), true},    {box("Old Sent", {}, "/"), true},
        {box("Sent-Items"), true},    {box("SentItems"), true},        {box("SentMessages"), true},
        {box("Presentations"), false}, {box("Consent"), false},         {box("Unsent"), false},
        {box("Representatives"), false}, {box("Sent.Old"), false},      {box("Résent"), false},
        {box("Sentry"), false},       {box("Sentinel"), false},        {box("Sentiment"), false},
        {box("SentMailbox"), false},  {box("Sentitems2"), false},
    };
    // Streaming m.name makes a failure show which listed name was misjudged.
    for (const auto& [m, sent] : cases) EXPECT_EQ(detail::names_sent(m), sent) << m.name;
}

// The cases trace sent_folder's order of preference. A selectable folder marked \Sent wins, in any
// case ("\\sent" counts), and a \Noselect one is skipped. Next comes the shallowest usual Sent
// name, then a last level holding the word Sent. The server's listing order breaks ties, and null
// means nothing qualified.
TEST(SentFolder, MarksThenTheShallowestUsualNameThenAWordSent) {
    struct Case {
        const char* what;
        std::vector<detail::Mailbox> listed;
        const char* chosen;  // listed bytes; null: none
        // With "INBOX." the cases expect a Sent folder directly under the prefix to beat one
        // nested inside an archive or trash listed earlier, as happens without a prefix.
        const char* prefix = "";  // the personal namespace
    };
    const Case cases[] = {
        {"Cyrus lists alphabetically",
         {box("INBOX"), box("INBOX.Presentations"), box("INBOX.Sent")}, "INBOX.Sent"},
        {"names that hold 'sent' by chance",
         {box("Unsent"), box("Consent"), box("Sent Items", {}, "/")}, "Sent Items"},
        {"a Korean Sent folder, encoded",
         {box("INBOX.Presentations"), box("INBOX.&vPSwuNO4ycDVaA-")}, "INBOX.&vPSwuNO4ycDVaA-"},
        {"the mark decides",
         {box("Sent"), box("Gesendet", {"\\HasNoChildren", "\\sent"})}, "Gesendet"},
        {"a marked folder that cannot be selected is passed over",
         {box("Archive", {"\\Noselect", "\\Sent"}), box("Sent Mail", {}, "/")}, "Sent Mail"},
        {"last level only", {box("Sent.Old"), box("Sent Messages")}, "Sent Messages"},
        {"a word of the last level begins with sent",
         {box("INBOX"), box("Presentations"), box("Consent"), box("[Gmail]/Sent-Mail", {}, "/")},
         "[Gmail]/Sent-Mail"},
        {"no word begins with sent", {box("INBOX"), box("Presentations"), box("Unsent")}, nullptr},
        {"nothing", {box("INBOX"), box("sent-parent", {"\\Noselect"})}, nullptr},
        // A Sent folder inside an archive or the trash is not the account's.
        {"Cyrus lists an archive's Sent first",
         {box("Archive", {}, "/"), box("Archive/Sent", {}, "/"), box("INBOX", {}, "/"), box("Sent", {}, "/")},
         "Sent"},
        {"the trash's Sent Items listed first",
         {box("Trash/Sent Items", {}, "/"), box("Sent Items", {}, "/")}, "Sent Items"},
        {"a shallower word over a deeper usual name",
         {box("Archive/Sent", {}, "/"), box("Sent-Items", {}, "/")}, "Sent-Items"},
        {"a usual name over a word at the same level",
         {box("Old Sent", {}, "/"), box("Sent Messages", {}, "/")}, "Sent Messages"},
        {"the server's order among equals",
         {box("Sent Messages", {}, "/"), box("Sent", {}, "/")}, "Sent Messages"},
        {"Sentry is no Sent folder", {box("INBOX"), box("Sentry")}, nullptr},
        {"deeper only: still chosen", {box("INBOX"), box("Archive/Sent", {}, "/")}, "Archive/Sent"},
        // Cyrus and Courier keep the user's folders under "INBOX." and list alphabetically.
        {"an archive's Sent before the account's, under the namespace",
         {box("INBOX"), box("INBOX.Archive"), box("INBOX.Archive.Sent"), box("INBOX.Sent")},
         "INBOX.Sent", "INBOX."},
        {"the trash's Sent Items before the account's, under the namespace",
         {box("INBOX"), box("INBOX.Deleted Items"), box("INBOX.Deleted Items.Sent Items"),
          box("INBOX.Sent Items")},
         "INBOX.Sent Items", "INBOX."},
        {"a Sentry beside a Sent, under the namespace",
         {box("INBOX"), box("INBOX.Sentry"), box("INBOX.Sent Mail")}, "INBOX.Sent Mail", "INBOX."},
        {"only a Sentry, under the namespace", {box("INBOX"), box("INBOX.Sentry")}, nullptr, "INBOX."},
    };
    for (const auto& c : cases) {
        const detail::Mailbox* m = detail::sent_folder(c.listed, c.prefix);
        // A null expectation checks only that nothing was chosen.
        if (!c.chosen) {
            EXPECT_EQ(m, nullptr) << c.what;
            continue;
        }
        // ASSERT so m is never dereferenced as null below.
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_EQ(m->name, c.chosen) << c.what;
    }
}

