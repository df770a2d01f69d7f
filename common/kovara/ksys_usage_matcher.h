// KSystem::KUsageMatcher: matches texts against a usage pattern.
//
// A usage is a small pattern language over the string parser's tokens:
// plain tokens and literals, %t (one token), %s and %x (any stretch of text,
// found token by token or term by term), %n (a decimal integer), %cX (up to
// the character X), %hh (the character with that code), <...> character
// classes, [ ] optional and { | } alternative groups, * repetition, and one
// ( ) capture at a time whose texts become the parameters.  A final
// backslash requires the end of the text.  The usage is compiled once into a
// tree of elements and then matched against texts or searched for in them.
//
// Errors go to the caller's error sink as Japanese messages; trial matches
// made while searching or trying alternatives report nothing.  A matcher is
// used by one thread at a time.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KSystem {

class KStringParser;
class KParserErrorInterface;

class NSL_EXPORT KUsageMatcher : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KUsageMatcher)

public:
    // Wildcard types of Find: how the search advances between trials.
    enum : int
    {
        utWildCardToken = 4,      // by one token
        utWildCardUsage = 5,      // by one unit before literals and classes, else by token
        utWildCardExpression = 6, // by one expression term
    };
    // Element kinds.
    enum : int32_t
    {
        elementToken = 0,        // a token equal to the text
        elementLiteral = 1,      // the literal text
        elementSpaces = 2,       // optional spaces
        elementUpTo = 3,         // everything up to the text's character
        elementAnyToken = 4,     // one token
        elementWildUsage = 5,    // any text, searched token by token
        elementWildExpression = 6, // any text, searched term by term
        elementNumber = 7,       // a decimal integer
        elementEnd = 8,          // the end of the text
        elementClass = 9,        // one character of a class (more with flagRepeats)
        elementRepeat = 10,      // further matches of the element before it
        elementCaptureStart = 11,
        elementCaptureEnd = 12,
        elementOptional = 13,    // an optional sequence
        elementAlternatives = 14, // branches, each a sequence
        elementSequence = 15,
    };
    enum : int32_t
    {
        flagNoCase = 1,  // ASCII letters compare case-blind
        flagNegated = 2, // the class matches what is not in it
        flagRepeats = 4, // the class matches a run
    };

    struct NSL_EXPORT Element
    {
        int32_t nKind;
        int32_t nFlags;
        Element *pParent;
        KString strText;
        // Class members below 0x80, one bit per unit.
        uint32_t aBits[4];
        KObjectArray<Element> arrayChildren;

        Element(int32_t kind, Element *parent);
        bool HasBit(wchar_t c) const { return c < 0x80 && (aBits[c >> 5] >> (c & 31)) & 1; }
        void SetBit(wchar_t c) { aBits[c >> 5] |= 1u << (c & 31); }
    };

    KUsageMatcher();
    virtual ~KUsageMatcher();
    KUsageMatcher(const KUsageMatcher &) = delete;
    KUsageMatcher &operator=(const KUsageMatcher &) = delete;

    // SetUsage, then the parameters are emptied and Match.  A null sink
    // discards the reports.
    virtual int Parse(KStringParser &parser, const wchar_t *pwszUsage,
                      KObjectArray<KString> *pParams, KParserErrorInterface *pSink = nullptr);
    // SetUsage, then Find.
    virtual int ParseNext(KStringParser &parser, const wchar_t *pwszUsage, int nWildCardType,
                          KParserErrorInterface *pSink = nullptr);
    // Compiles the usage in place of the previous one: 0, or 1 after
    // reporting a syntax error (no usage is then set).
    virtual int SetUsage(const wchar_t *pwszUsage, KParserErrorInterface *pSink = nullptr);
    virtual void Clear();
    // 0 when the whole usage matches from the parser's index, which then
    // stands after the match; 1 otherwise, the index unchanged.  The
    // captured texts are appended to the parameters (which may be null).
    virtual int Match(KStringParser &parser, KObjectArray<KString> *pParams,
                      KParserErrorInterface *pSink = nullptr);
    // The first index at or after the parser's where the usage matches, or
    // -1; the index is unchanged.
    virtual int Find(KStringParser &parser, int nWildCardType);

    // The matching steps.
    virtual int MatchElement(KStringParser &parser, Element *pElement,
                             KObjectArray<KString> *pParams, KParserErrorInterface &sink);
    virtual int MatchElements(KStringParser &parser, Element *pSequence, uint32_t nFirst,
                              KObjectArray<KString> *pParams, KParserErrorInterface &sink);
    virtual int FindElements(KStringParser &parser, Element *pSequence, uint32_t nChild,
                             int nWildCardType);
    virtual int FindElement(KStringParser &parser, Element *pSequence, uint32_t nPosition,
                            Element *pElement, int nWildCardType);

    bool HasUsage() const { return m_fUsage; }
    const Element *GetRoot() const { return m_pRoot; }

    // Matches a text against the usage "pass (%t)" followed by the end of
    // the text and yields the captured token: 0, or 1 when it does not match.
    static int MatchPassCommand(const wchar_t *pwszText, KString &strToken);

private:
    Element *m_pRoot;
    bool m_fUsage;
};

} // namespace KSystem
