// The enciphered profile: its file format read field by field, its load
// and save failures, the root it finds and the element paths it makes.
#include "app_test_support.h"

#include "apps/kgl_app_profile.h"
#include "codec/kgl_simple_crypt32_context.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "win32/kovara/ksys_environment.h"

#include <gtest/gtest.h>

using AppsTest::Bytes;
using AppsTest::FixedMultiplier;
using AppsTest::ReadBytes;
using AppsTest::TempPath;
using AppsTest::WriteBytes;
using KovaraGL::KGLAppProfile;

namespace {

// Reads four bytes with the lowest first, so 01 02 00 00 gives 0x201. Nothing checks the bounds:
// the caller must know that nOffset + 4 bytes exist.
uint32_t Word(const Bytes &bytes, size_t nOffset)
{
    return uint32_t(bytes[nOffset]) | (uint32_t(bytes[nOffset + 1]) << 8) | (uint32_t(bytes[nOffset + 2]) << 16) |
           (uint32_t(bytes[nOffset + 3]) << 24);
}

// The inverse of Word: it overwrites four bytes in place and never grows the vector, so they must
// already be there.
void PutWord(Bytes &bytes, size_t nOffset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[nOffset + i] = uint8_t(v >> (8 * i));
}

// A profile with a few values in nested elements.
void Fill(KGLAppProfile &profile, const std::wstring &path)
{
    // CreateProfile has to come first, because GetNode returns null as long as the profile has no
    // root.
    profile.CreateProfile(path.c_str());
    profile.GetNode(L"game\\options")->SetAttribute(L"volume", L"80");
    profile.GetNode(L"game\\progress")->SetAttribute(L"name", L"セーブ 1");
    profile.GetNode(L"window")->SetAttrInteger(L"x", -12);
}

// Finds the length by writing the document into a buffer and measuring that. It uses EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
uint32_t DocumentLength(KGLAppProfile &profile)
{
    KSystem::KSmartBuffer text;
    EXPECT_EQ(profile.WriteDocument(text), 0);
    return static_cast<uint32_t>(text.GetLength());
}

} // namespace

TEST(AppProfile, FileHeaderHoldsTextLengthAndTheMaskedMultiplier)
{
    const std::wstring path = TempPath(L"header.profile");
    KGLAppProfile profile;
    Fill(profile, path);
    const uint32_t nMultiplier = 0x2468ACE1u;
    {
        // The fixed multiplier covers the save alone. The load further down runs without it and
        // has to rely on what the file holds.
        FixedMultiplier fixed(nMultiplier);
        ASSERT_EQ(profile.SaveProfile(path.c_str(), L"pass"), 0);
    }
    const Bytes bytes = ReadBytes(path);
    // Stops the test here if the header is short, since the Word calls below would read past the
    // end.
    ASSERT_GE(bytes.size(), 8u);
    Qorda::KGLSimpleCrypt32Context key;
    key.SetPassword(L"pass");
    // The first word counts the plain document text, not the bytes that follow the header.
    EXPECT_EQ(Word(bytes, 0), DocumentLength(profile));
    // The multiplier is stored XORed with the password's hash, so XORing the word with the same
    // hash again gives the multiplier back.
    EXPECT_EQ(Word(bytes, 4), nMultiplier ^ key.GetPasswordHash());
    // Saving leaves the path alone.
    EXPECT_EQ(std::wstring(profile.GetPath().GetBuffer()), path);

    // A fresh object is used so that the values checked below can only come from the file.
    KGLAppProfile loaded;
    ASSERT_EQ(loaded.LoadProfile(path.c_str(), L"pass"), 0);
    EXPECT_EQ(std::wstring(loaded.GetPath().GetBuffer()), path);
    EXPECT_EQ(std::wstring(loaded.GetRoot()->GetTag().GetBuffer()), L"profile");
    EXPECT_EQ(std::wstring(loaded.GetNode(L"game\\progress")->GetAttrString(L"name").GetBuffer()), L"セーブ 1");
    EXPECT_EQ(loaded.GetNode(L"window")->GetAttrInteger(L"x"), -12);
}

TEST(AppProfile, SavesWithOneMultiplierMatchAndSystemMultipliersDiffer)
{
    KGLAppProfile profile;
    Fill(profile, TempPath(L"twice.profile"));
    const std::wstring a = TempPath(L"twice_a.profile"), b = TempPath(L"twice_b.profile");
    {
        // With document, password and multiplier equal, the two files must match byte for byte
        // although their paths differ, so the target path leaves no trace in the file.
        FixedMultiplier fixed(0x13572469u);
        ASSERT_EQ(profile.SaveProfile(a.c_str(), L"k"), 0);
        ASSERT_EQ(profile.SaveProfile(b.c_str(), L"k"), 0);
    }
    EXPECT_EQ(ReadBytes(a), ReadBytes(b));
    // The hook is gone here, so each save gets a multiplier of its own. The text is unchanged, so
    // the sizes still agree and the difference is looked for in the second word.
    ASSERT_EQ(profile.SaveProfile(a.c_str(), L"k"), 0);
    ASSERT_EQ(profile.SaveProfile(b.c_str(), L"k"), 0);
    const Bytes first = ReadBytes(a), second = ReadBytes(b);
    ASSERT_EQ(first.size(), second.size());
    EXPECT_NE(Word(first, 4), Word(second, 4));
}

TEST(AppProfile, BrokenAndForeignFilesTable)
{
    KGLAppProfile source;
    Fill(source, TempPath(L"good.profile"));
    Bytes good;
    {
        FixedMultiplier fixed(0x0F1E2D3Du);
        const std::wstring path = TempPath(L"good.profile");
        ASSERT_EQ(source.SaveProfile(path.c_str(), L""), 0);
        good = ReadBytes(path);
    }
    // The next copies change the length word only. 0x10000001 is one above the limit, while
    // 0x10000000 is the limit itself and has to fail because the data is far too short for it.
    Bytes claimsTooMuch = good;
    PutWord(claimsTooMuch, 0, 0x10000001u);
    Bytes claimsMost = good;
    PutWord(claimsMost, 0, 0x10000000u);
    // Claims 64 more than the text has: a true length of 200 would become 264, and the data runs
    // out first.
    Bytes endsEarly = good;
    PutWord(endsEarly, 0, Word(good, 0) + 64);
    // Half is counted over the whole file, header included, so the header survives and still
    // declares the full length.
    Bytes cut(good.begin(), good.begin() + good.size() / 2);

    struct Case
    {
        const char *name;
        Bytes bytes;
        const wchar_t *password;
        int expected;
    } cases[] = {
        {"intact", good, L"", 0},
        {"three bytes", Bytes(good.begin(), good.begin() + 3), L"", 1},
        {"header only", Bytes(good.begin(), good.begin() + 8), L"", 1},
        {"length above the limit", claimsTooMuch, L"", 1},
        {"the largest length with short data", claimsMost, L"", 1},
        {"data ends before the length", endsEarly, L"", 1},
        {"data cut in half", cut, L"", 1},
        {"another password", good, L"other", 1},
    };
    for (const Case &c : cases)
    {
        // All cases run through the same lines, so the name in the trace is what tells a failing
        // one apart.
        SCOPED_TRACE(c.name);
        const std::wstring path = TempPath(L"case.profile");
        WriteBytes(path, c.bytes);
        KGLAppProfile profile;
        // Gives the profile a path and a root before loading. Without them the checks below could
        // not show that a failed load keeps the one and drops the other.
        profile.CreateProfile(L"before");
        EXPECT_EQ(profile.LoadProfile(path.c_str(), c.password), c.expected);
        if (c.expected == 0)
        {
            EXPECT_EQ(std::wstring(profile.GetPath().GetBuffer()), path);
        }
        else
        {
            // A failed load keeps the old path and has no root.
            EXPECT_EQ(std::wstring(profile.GetPath().GetBuffer()), L"before");
            EXPECT_EQ(profile.GetRoot(), nullptr);
            EXPECT_EQ(profile.GetNode(L"a"), nullptr);
        }
    }
    KGLAppProfile missing;
    EXPECT_EQ(missing.LoadProfile(TempPath(L"no such.profile").c_str(), L""), 1);
    // The form with one argument takes the password and saves to the remembered path. This profile
    // has neither a path nor a root.
    EXPECT_EQ(missing.SaveProfile(L""), 1);
}

TEST(AppProfile, AnotherRootGainsAProfileChild)
{
    KGLAppProfile other;
    // Builds a document whose top element is not "profile", which CreateProfile would not give.
    ASSERT_EQ(other.ParseText(L"<settings><kept a=\"1\"/></settings>", nullptr), 0);
    const std::wstring path = TempPath(L"other_root.profile");
    ASSERT_EQ(other.SaveProfile(path.c_str(), L"x"), 0);

    KGLAppProfile loaded;
    ASSERT_EQ(loaded.LoadProfile(path.c_str(), L"x"), 0);
    KSystem::KXMLDocument *pSettings = loaded.GetChild(L"settings");
    ASSERT_NE(pSettings, nullptr);
    // The saved text had no "profile" element, so the load itself must have added one under the
    // existing top element and made it the root.
    EXPECT_EQ(loaded.GetRoot(), pSettings->GetChild(L"profile"));
    EXPECT_NE(pSettings->GetChild(L"kept"), nullptr);
    // Saved and read again, the same element is found.
    loaded.GetNode(L"v")->SetAttribute(L"n", L"2");
    // Saves back to the path that the load remembered, here with the password "x".
    ASSERT_EQ(loaded.SaveProfile(L"x"), 0);
    KGLAppProfile again;
    ASSERT_EQ(again.LoadProfile(path.c_str(), L"x"), 0);
    EXPECT_EQ(again.GetNode(L"v")->GetAttrInteger(L"n"), 2);
    // The root is still found below "settings"; no second "profile" has appeared at the top of the
    // document.
    EXPECT_EQ(again.GetChild(L"profile"), nullptr);
}

TEST(AppProfile, NodePathsAreMadeOnceInOrder)
{
    KGLAppProfile profile;
    // Without a root there is nothing to attach elements to, so even a null path gives null.
    EXPECT_EQ(profile.GetNode(L"a"), nullptr);
    EXPECT_EQ(profile.GetNode(nullptr), nullptr);
    profile.CreateProfile(L"p.profile");
    // Once there is a root, a null path stands for the root itself.
    KSystem::KXMLDocument *pRoot = profile.GetNode(nullptr);
    ASSERT_NE(pRoot, nullptr);
    KSystem::KXMLDocument *pDeep = profile.GetNode(L"a\\b\\c");
    ASSERT_NE(pDeep, nullptr);
    EXPECT_EQ(profile.GetNode(L"a\\b\\c"), pDeep);
    // Empty parts from doubled or trailing separators are skipped, so this spelling leads to the
    // same element and adds none.
    EXPECT_EQ(profile.GetNode(L"a\\\\b\\c\\"), pDeep);
    profile.GetNode(L"z");
    // Three lookups of the deep path and one of "z" leave two children. A lookup that made its
    // elements anew would raise this count.
    ASSERT_EQ(pRoot->GetChildCount(), 2u);
    EXPECT_EQ(std::wstring(pRoot->GetChildAt(0)->GetTag().GetBuffer()), L"a");
    EXPECT_EQ(std::wstring(pRoot->GetChildAt(1)->GetTag().GetBuffer()), L"z");
}

TEST(AppProfile, SavingOutsideTheEnvironmentsWritablePlaces)
{
    KSystem::KEnvironment environment;
    KSystem::KEnvironmentInterface *pOld = KSystem::KEnvironmentInterface::m_pDefault;
    // The default now points at a local object, so the old pointer must be put back before the
    // test returns. The checks in between use EXPECT, because a failing ASSERT would return early
    // and skip that step.
    KSystem::KEnvironmentInterface::m_pDefault = &environment;
    KGLAppProfile profile;
    profile.CreateProfile(L"outside.profile");
    const std::wstring path = TempPath(L"outside.profile");
    EXPECT_EQ(profile.SaveProfile(path.c_str(), L""), 1);
    // ReadBytes gives an empty result for a missing file as well as for an empty one, so this
    // shows that no content was written.
    EXPECT_TRUE(ReadBytes(path).empty());
    // Same profile, path and password as in the refused save: this switch alone makes the
    // difference.
    environment.AcceptAllFileForWriting(true);
    EXPECT_EQ(profile.SaveProfile(path.c_str(), L""), 0);
    KSystem::KEnvironmentInterface::m_pDefault = pOld;
    KGLAppProfile loaded;
    EXPECT_EQ(loaded.LoadProfile(path.c_str(), L""), 0);
}
