/*
 * Lays the frequency tables out and resets them, so that coding starts from table 0 with freshly
 * initialised statistics.
 */
#include "codec/qorda_arithmetic_code.h"

namespace Qorda {
namespace Core {

void ArithmeticTables::PrepareOrderOne(void *pBlock)
{
    if (pBlock != nullptr)
        m_ppTables = static_cast<Statistics **>(pBlock);
    // The tables follow directly after the 257 pointers.
    Statistics *pTables = reinterpret_cast<Statistics *>(m_ppTables + tableCount);
    for (uint32_t k = 0; k < tableCount; ++k) {
        m_ppTables[k] = &pTables[k];
        pTables[k].Initialize();
    }
    m_pCurrentTable = m_ppTables[0];
}

void ArithmeticTables::PrepareAuxiliary()
{
    m_pFirstAux->Initialize();
    m_pSecondAux->Initialize();
    m_pThirdAux->Initialize();
}

} // namespace Core
} // namespace Qorda
