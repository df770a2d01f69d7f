// Velnor::VNUsageMatcher, the value of the script class UsageMatcher: a
// usage pattern compiled once by the engine's usage matcher and the text it
// was compiled from; and Velnor::VNUsageMatcherClass, its class object with
// the wild-card constants and the matching members.  The usage text changes
// only when a compile succeeds.
#pragma once

#include "common/kovara/ksys_usage_matcher.h"
#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNUsageMatcher : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNUsageMatcher)

public:
    explicit VNUsageMatcher(VNClass *pClass);
    virtual ~VNUsageMatcher();

    const wchar_t *GetScriptClassName() override;
    bool IsString() override;
    // The usage text.
    bool ToString(KSystem::KString &strText) override;
    // "usage", a blank and the usage text in double quotes.
    void WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent) override;
    void ResetForReuse(VNContext *pContext) override;
    // A matcher of the same class with the usage compiled again (errors
    // ignored); none when the usage text is empty.
    VNObject *CloneDeep(VNContext *pContext) override;
    // Compiles the value's text as the new usage; a compile error is raised.
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;

    // Compiles the usage, the errors going to the sink; true on success,
    // when the text becomes the usage text.
    bool Compile(const KSystem::KString &strUsage, KSystem::KParserErrorInterface *pSink);
    // The same, raising the first error message on failure.
    bool CompileOrRaise(VNContext *pContext, const KSystem::KString &strUsage);

    KSystem::KUsageMatcher &Matcher() { return m_matcher; }
    const KSystem::KString &GetUsage() const { return m_strUsage; }

private:
    KSystem::KUsageMatcher m_matcher;
    KSystem::KString m_strUsage;
};

// "UsageMatcher": the prototype instance is a matcher without usage.
class NSL_EXPORT VNUsageMatcherClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNUsageMatcherClass)

public:
    explicit VNUsageMatcherClass(VNClass *pMetaclass);
    virtual ~VNUsageMatcherClass();
    void DefineMembers(VNContext *pContext) override;
};

} // namespace Velnor
