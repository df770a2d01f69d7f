// Velnor::VNExpressionEvaluator: one expression text kept parsed, with a code
// stream over it and a private context, so that engine code (conditions and
// values written in configuration) evaluates it again and again without
// parsing it anew.  A plain record embedded in its user.
#pragma once

#include "velnor/vn_code_stream.h"

namespace Velnor {

class VNContext;
class VNObject;
class VNScript;
class VNVirtualMachine;

class NSL_EXPORT VNExpressionEvaluator
{
public:
    VNExpressionEvaluator();
    ~VNExpressionEvaluator();
    VNExpressionEvaluator(const VNExpressionEvaluator &) = delete;
    VNExpressionEvaluator &operator=(const VNExpressionEvaluator &) = delete;

    // Makes the private context for the machine when there is none yet.
    void EnsureContext(VNVirtualMachine *pMachine);
    // Parses the text under the machine's lock into a new script (the old
    // one is deleted); parse errors go to a private tracer.  0, or 1 when
    // the text does not parse (no script is kept then).
    int Compile(VNVirtualMachine *pMachine, const wchar_t *pwszText);
    // The same with the parse errors handed to the given sink (null: the
    // private tracer).
    int Compile(VNVirtualMachine *pMachine, const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors);
    // Compiles the text and evaluates it with the object as "this"; with a
    // tracer a raised exception is reported to it and cleared.  The value
    // (one count, released through GetContext) or null.
    VNObject *Evaluate(VNVirtualMachine *pMachine, const wchar_t *pwszText, VNObject *pThis,
                       KSystem::KParserErrorInterface *pTracer);
    // The same evaluation of the text compiled last.
    VNObject *Reevaluate(VNObject *pThis, KSystem::KParserErrorInterface *pTracer);

    bool HasException() const;
    // The pending exception (no count), or null.
    VNObject *GetException() const;
    void ClearException();

    VNContext *GetContext() const { return m_pContext; }
    VNScript *GetScript() const { return m_pScript; }

private:
    VNScript *m_pScript;
    uint8_t m_fScript;
    VNCodeStream m_stream;
    VNContext *m_pContext;
    uint8_t m_fContext;
};

} // namespace Velnor
