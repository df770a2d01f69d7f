// Randomizer against a Python transcription of the generator, the check of
// this, clones, the range of randomize and results in number mode.
#include "machine_fixture.h"

#include "codec/kcl_md5_context.h"
#include "common/kovara/ksys_string.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_randomizer.h"

#include <cstring>

namespace VelnorTest {

namespace {

#include "checksum_fixture.inc"

// Replays long runs of seeded draws and compares an MD5 digest of the results with the digest
// stored for each seed in the included table. This xorshift step does not test anything itself: it
// decides which member is called next and with what range, so its sequence must stay the one the
// table was made with. The remaining tests call the members on a wrong this, compare a clone with
// its source, and check the bounds and the type of the results.
uint32_t XorShift32(uint32_t n)
{
    n ^= n << 13;
    n ^= n >> 17;
    n ^= n << 5;
    return n;
}

class RandomizerClassTest : public MachineFixture
{
protected:
    VNObject *Int(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    VNObject *Seeded(uint32_t nSeed)
    {
        VNObject *pRandomizer = Eval(L"new Randomizer()");
        // The seed travels as a signed 32-bit value, so a seed with its top bit set arrives
        // negative: 0xFFFFFFFF is passed as -1.
        VNObject *pSeed = Int((int32_t)nSeed);
        Free(Call(pRandomizer, L"initSeed", {pSeed}));
        Free(pSeed);
        return pRandomizer;
    }
    // The member's result with one argument (released here), as an integer
    // and as a real.
    VNObject *Draw(VNObject *pRandomizer, const wchar_t *pwszMember, VNObject *pArgument)
    {
        VNObject *pValue = Call(pRandomizer, pwszMember, {pArgument});
        Free(pArgument);
        EXPECT_EQ(L"", TakePending());
        return pValue;
    }
    int64_t IntDraw(VNObject *pRandomizer, const wchar_t *pwszMember, int64_t nRange)
    {
        VNObject *pValue = Draw(pRandomizer, pwszMember, Int(nRange));
        // The -1 stays if the draw gives no integer. It lies outside the ranges the callers
        // accept, so their own checks fail as well.
        int64_t n = -1;
        EXPECT_TRUE(pValue != nullptr && pValue->AsInteger(n));
        Free(pValue);
        return n;
    }
};

TEST_F(RandomizerClassTest, SeededDrawsEqualThePythonGenerator)
{
    for (const RandomizerFixtureRow &row : s_aRandomizerRows)
    {
        VNObject *pRandomizer = Seeded(row.m_nSeed);
        KovaraCL::MD5Context digest;
        std::wstring strFirst;
        // Xorshift never leaves zero, so a seed of 0 would choose the same form for ever. Setting
        // the low bit prevents that; seeds 4 and 5 then share one sequence of forms but still seed
        // the Randomizer differently.
        uint32_t nKind = row.m_nSeed | 1;
        for (uint32_t n = 0; n < s_nRandomizerDraws; n++)
        {
            nKind = XorShift32(nKind);
            // Forms 0 to 4 index aRanges for quickInt, and form 5 is quickFloat.
            const uint32_t nForm = nKind % 6;
            uint8_t abBytes[8];
            uint32_t nBytes = 4;
            if (nForm == 5)
            {
                // The remainder is 0 to 2000, which gives ranges from -125 to 125 in steps of an
                // eighth: 1500 becomes 500 / 8 = 62.5. Eighths are exact in binary, so no rounding
                // enters through the argument.
                const double rRange = ((double)((nKind >> 8) % 2001) - 1000.0) / 8.0;
                VNObject *pValue = Draw(pRandomizer, L"quickFloat", m_pContext->NewNumber(rRange));
                double r = 0;
                EXPECT_TRUE(pValue != nullptr && pValue->AsNumber(r));
                Free(pValue);
                uint64_t nBits;
                std::memcpy(&nBits, &r, sizeof(nBits));
                // The bytes go into the digest lowest first, by shifting, so the digest does not
                // depend on the machine's byte order. A real is compared bit for bit this way.
                for (int i = 0; i < 8; i++)
                    abBytes[i] = (uint8_t)(nBits >> (8 * i));
                nBytes = 8;
            }
            else
            {
                // The forms cover zero, one, 1 to 0xFFFFFF, larger ranges from 0x1000000 up, and
                // negative ones from -1 down to -0x7FFFFFFF. All five are worked out each time
                // although one is used.
                const int64_t aRanges[] = {0, 1, 1 + (nKind >> 8) % 0xFFFFFF, 0x1000000 + (nKind >> 3) % 0x7EFFFFFF,
                                           -1 - (int64_t)((nKind >> 1) % 0x7FFFFFFF)};
                const int64_t nValue = IntDraw(pRandomizer, L"quickInt", aRanges[nForm]);
                EXPECT_TRUE(nValue >= 0 && nValue <= 0xFFFFFFFFLL) << nValue;
                // Four bytes hold the whole result, since the line above has checked that it fits
                // in 32 unsigned bits.
                for (int i = 0; i < 4; i++)
                    abBytes[i] = (uint8_t)((uint64_t)nValue >> (8 * i));
            }
            digest.Update(abBytes, nBytes);
        }
        digest.Finish();
        KSystem::KString strDigest;
        digest.GetDigestString(strDigest);
        EXPECT_EQ(row.m_pwszDigest, std::wstring(strDigest.GetTerminatedText()))
            << "seed " << row.m_nSeed << ", Python's first draws: " << row.m_pwszFirst;
        Free(pRandomizer);
    }
}

TEST_F(RandomizerClassTest, EveryMemberChecksThis)
{
    VNObject *pString = Str(L"text");
    VNObject *pCRC = Eval(L"new CRC32Context()");
    VNObject *pSeeded = Seeded(9);
    const wchar_t *const apMembers[] = {L"<init>", L"initSeed", L"randomize", L"quickInt", L"quickFloat"};
    // The three cases are a plain value, a native object of another class and no object at all.
    // The cast gives the list one element type; a bare nullptr would stop it from being deduced.
    for (VNObject *pThis : {pString, pCRC, static_cast<VNObject *>(nullptr)})
        for (const wchar_t *pwszMember : apMembers)
        {
            VNObject *pArgument = Int(5);
            const bool bInit = std::wstring(pwszMember) == L"<init>";
            Free(bInit ? CallOn(Find(L"Randomizer"), pThis, pwszMember)
                       : CallOn(Find(L"Randomizer"), pThis, pwszMember, {pArgument}));
            Free(pArgument);
            EXPECT_EQ(L"this が Randomizer ではありません", TakePending()) << pwszMember;
        }
    // A refused call leaves the state alone: the next draw is seed 9's first.
    VNObject *pTwin = Seeded(9);
    EXPECT_EQ(IntDraw(pTwin, L"quickInt", 0), IntDraw(pSeeded, L"quickInt", 0));
    for (VNObject *pValue : {pTwin, pSeeded, pCRC, pString})
        Free(pValue);
}

TEST_F(RandomizerClassTest, ClonesRangesAndNumberMode)
{
    // A clone is seeded afresh, not a copy of the state.
    VNObject *pRandomizer = Seeded(4);
    VNObject *pClone = pRandomizer->CloneDeep(m_pContext);
    ASSERT_NE(nullptr, KSystem::TypedCast<VNRondomizer>(pClone));
    bool bDiffers = false;
    // Two generators may agree on a single draw by chance, so up to four pairs are compared and
    // the first difference ends the loop.
    for (int i = 0; i < 4 && !bDiffers; i++)
        bDiffers = IntDraw(pRandomizer, L"quickInt", 0) != IntDraw(pClone, L"quickInt", 0);
    EXPECT_TRUE(bDiffers);
    for (int i = 0; i < 10000; i++)
    {
        const int64_t n = IntDraw(pRandomizer, L"randomize", 100);
        ASSERT_TRUE(n >= 0 && n < 100) << n;
    }
    // Whole states above 2^31 stay non-negative; in number mode they come
    // as Numbers.
    bool bHigh = false;
    for (int i = 0; i < 64; i++)
    {
        const int64_t n = IntDraw(pRandomizer, L"randomize", 0);
        EXPECT_TRUE(n >= 0 && n <= 0xFFFFFFFFLL);
        // One draw above 0x7FFFFFFF is enough to show that the top bit is kept as part of the
        // value and not read as a sign.
        bHigh = bHigh || n > 0x7FFFFFFF;
    }
    EXPECT_TRUE(bHigh);
    m_pContext->ChangeModeFlags(VNContext::modeNumbers, 0);
    for (const wchar_t *pwszMember : {L"randomize", L"quickInt"})
    {
        VNObject *pValue = Draw(pRandomizer, pwszMember, Int(-1));
        ASSERT_NE(nullptr, pValue);
        EXPECT_EQ(VNObject::typeNumber, pValue->GetTypeId()) << pwszMember;
        Free(pValue);
    }
    // Takes back the flag added above, with the two arguments exchanged, before the objects are
    // freed.
    m_pContext->ChangeModeFlags(0, VNContext::modeNumbers);
    Free(pClone);
    Free(pRandomizer);
}

} // namespace

} // namespace VelnorTest
