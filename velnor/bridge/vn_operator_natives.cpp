// The operator natives of the bridge: compiled code applies a script
// value's unary, binary and assignment operators through them.
#include "velnor/bridge/vn_bridge_natives.h"
#include "velnor/bridge/vn_bridge_support.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_class.h"

using NXSKovara2Processor::Context;
using namespace Velnor;
using namespace Velnor::Bridge;

namespace {

// Bridges operator calls from compiled code to the VNObject member operations. Each native gets
// the script context through VN_BRIDGE_CONTEXT, reads its operands by index from pArguments and
// stores one result in pContext: a script object through SetValue, or a C++ bool through SetTruth.
// The plain operators only name a member through these two pointer types and leave the null rules
// to ApplyUnary, ApplyBinary or ApplyAssignment. Equality, logic and instanceof read their
// operands themselves, because a null operand has a meaning of its own there. Failures found here
// are raised on the script context, not through the natives' return value.
typedef VNObject *(VNObject::*UnaryOperation)(VNContext *);
typedef VNObject *(VNObject::*BinaryOperation)(VNContext *, VNObject *);

// A null operand gives null and raises nothing.
void ApplyUnary(Context *pContext, VNContext *pScript, void *pArguments, UnaryOperation pfnOperation)
{
    VNObject *pOperand = Value(pArguments, 0);
    // The null test has to come before the member call, since the operation is invoked on the
    // operand itself. Whatever the operation returns is stored unchanged, a null result included.
    SetValue(pContext, pOperand != nullptr ? (pOperand->*pfnOperation)(pScript) : nullptr);
}

// The right operand lent to the left's operation: a real one with an extra
// reference for the call, a null one as a fresh null pointer value.
VNObject *ApplyToLeft(VNContext *pScript, VNObject *pLeft, VNObject *pRight, BinaryOperation pfnOperation)
{
    // The lent reference goes back however the operation ends, a C++
    // exception out of a host class's operator included.
    struct Lent
    {
        // Kept beside the operand because the destructor needs the context to give the reference
        // back. The struct must not be copied: each copy would run the destructor and release the
        // same reference again.
        VNContext *m_pScript;
        VNObject *m_pOperand;
        ~Lent() { m_pScript->ReleaseObject(m_pOperand); }
    } lent = {pScript, pRight != nullptr ? pRight->AddRef() : pScript->NewPointer(nullptr, nullptr)};
    // The operation finishes and its result is held before lent is destroyed, so the operand keeps
    // its extra reference for the whole call, even if the operation drops other references to it.
    return (pLeft->*pfnOperation)(pScript, lent.m_pOperand);
}

// A null left operand gives null and the right is not looked at.
void ApplyBinary(Context *pContext, VNContext *pScript, void *pArguments, BinaryOperation pfnOperation)
{
    VNObject *pLeft = Value(pArguments, 0);
    SetValue(pContext, pLeft != nullptr ? ApplyToLeft(pScript, pLeft, Value(pArguments, 1), pfnOperation) : nullptr);
}

// The shared path of = and the compound assignments. Unlike ApplyBinary, which quietly gives null
// for a null left operand, this raises a script exception for a null target, and another for a
// constant one. The right operand is read only after both tests have passed.
void ApplyAssignment(Context *pContext, VNContext *pScript, void *pArguments, BinaryOperation pfnOperation)
{
    VNObject *pTarget = Value(pArguments, 0);
    VNObject *pResult = nullptr;
    // The null test must stay first, because the next one calls GetAttributes on the target. The
    // attribute is read from the target as passed, without Dereference, so a pointer value is
    // judged by its own attributes and not by those of what it points to.
    if (pTarget == nullptr)
        pScript->ThrowException(L"null への代入です");
    else if ((pTarget->GetAttributes() & VNObject::attrConstant) != 0)
        pScript->ThrowException(L"const オブジェクトへの代入です");
    else
        pResult = ApplyToLeft(pScript, pTarget, Value(pArguments, 1), pfnOperation);
    // pResult is still null on the two refusing branches, so no assignment result is stored beside
    // the exception.
    SetValue(pContext, pResult);
}

// Treats two forms of nothing alike: a null operand, and a value whose Dereference gives null,
// such as a pointer value to no object. The equality natives use it when the left operand is null
// and so cannot be asked to compare.
bool IsNothing(VNObject *pValue)
{
    return pValue == nullptr || pValue->Dereference() == nullptr;
}

// The typed-pointer equality of compiled == between typed pointers: a left
// operand that is no typed pointer counts as null.
bool PointerEqual(void *pArguments)
{
    VNObject *pLeft = Value(pArguments, 0);
    VNObject *pRight = Value(pArguments, 1);
    // The cast result decides who compares. When it is null, only a null right operand is equal,
    // and any right object gives false; otherwise Equals of the typed pointer decides and is
    // handed the right operand as it is, null included.
    VNTypedArrayPointer *pTyped = KSystem::TypedCast<VNTypedArrayPointer>(pLeft);
    if (pTyped == nullptr)
        return pRight == nullptr;
    return pTyped->Equals(pRight);
}

} // namespace

// Unary --------------------------------------------------------------------------------

const wchar_t *nxs_nakedcall___nvn_operator_plus(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_plus)
    ApplyUnary(pContext, pScript, pArguments, &VNObject::OperatorPlus);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_negate(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_negate)
    ApplyUnary(pContext, pScript, pArguments, &VNObject::OperatorNegate);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_bit_not(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_bit_not)
    ApplyUnary(pContext, pScript, pArguments, &VNObject::OperatorBitNot);
    return nullptr;
}

// Takes the unary path, not ApplyAssignment, so the null and constant exceptions raised there do
// not come from here: a null operand simply gives null.
const wchar_t *nxs_nakedcall___nvn_operator_increment(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_increment)
    ApplyUnary(pContext, pScript, pArguments, &VNObject::OperatorIncrement);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_decrement(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_decrement)
    ApplyUnary(pContext, pScript, pArguments, &VNObject::OperatorDecrement);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_boolean(Context *pContext, void *pArguments)
{
    // The macro declares pScript in every native. This one has no other use for it, and the cast
    // to void below keeps the compiler from warning.
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_boolean)
    (void)pScript;
    VNObject *pOperand = Value(pArguments, 0);
    // The answer is a plain truth value, with no script boolean made for it. A null operand counts
    // as false, and AsBoolean is called only on a real one.
    SetTruth(pContext, pOperand != nullptr && pOperand->AsBoolean());
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_logical_not(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_logical_not)
    (void)pScript;
    VNObject *pOperand = Value(pArguments, 0);
    // The exact opposite of the boolean native for each operand: null gives true here and false
    // there. A change to the null rule of one has to be made in the other too.
    SetTruth(pContext, pOperand == nullptr || !pOperand->AsBoolean());
    return nullptr;
}

// Binary -------------------------------------------------------------------------------

const wchar_t *nxs_nakedcall___nvn_operator_add(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_add)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorAdd);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_sub(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_sub)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorSub);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_mul(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_mul)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorMul);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_div(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_div)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorDiv);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_mod(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_mod)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorMod);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_bit_and(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_bit_and)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorBitAnd);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_bit_or(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_bit_or)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorBitOr);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_bit_xor(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_bit_xor)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorBitXor);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_shift_left(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_shift_left)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorShiftLeft);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_shift_right(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_shift_right)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorShiftRight);
    return nullptr;
}

// Its compound counterpart is nxs_nakedcall___nvn_operator_move_shift_left_arithmetic at the end
// of the file, not nxs_nakedcall___nvn_operator_move_shift_right.
const wchar_t *nxs_nakedcall___nvn_operator_shift_right_arithmetic(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_shift_right_arithmetic)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorShiftRightArithmetic);
    return nullptr;
}

// The four ordering natives go through ApplyBinary, so a null left operand gives a null result and
// not a script false. A null right operand still reaches the left's operation, as a null pointer
// value.
const wchar_t *nxs_nakedcall___nvn_operator_less_equal(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_less_equal)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorLessEqual);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_less_than(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_less_than)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorLessThan);
    return nullptr;
}

// The native's name has "grater" where the member it applies has "Greater", so a text search for
// one spelling misses the other.
const wchar_t *nxs_nakedcall___nvn_operator_grater_equal(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_grater_equal)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorGreaterEqual);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_grater_than(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_grater_than)
    ApplyBinary(pContext, pScript, pArguments, &VNObject::OperatorGreaterThan);
    return nullptr;
}

// Equality and logic -------------------------------------------------------------------

const wchar_t *nxs_nakedcall___nvn_operator_equal(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_equal)
    VNObject *pLeft = Value(pArguments, 0);
    // A null left has no object to run OperatorEqual on, so the answer is worked out here. For
    // null == null, IsNothing gives true and the result is true; null against a pointer value to
    // nothing is true as well; null against a value that dereferences to an object is false. A
    // left that is a pointer value to nothing is not null itself and takes the other branch.
    if (pLeft == nullptr)
        SetValue(pContext, pScript->NewBoolean(IsNothing(Value(pArguments, 1))));
    else
        SetValue(pContext, ApplyToLeft(pScript, pLeft, Value(pArguments, 1), &VNObject::OperatorEqual));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_not_equal(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_not_equal)
    VNObject *pLeft = Value(pArguments, 0);
    // With a null left this is the negation of the equal native. With a real left,
    // OperatorNotEqual is asked in its own right and OperatorEqual is not negated, so the class of
    // the left operand decides how the two agree.
    if (pLeft == nullptr)
        SetValue(pContext, pScript->NewBoolean(!IsNothing(Value(pArguments, 1))));
    else
        SetValue(pContext, ApplyToLeft(pScript, pLeft, Value(pArguments, 1), &VNObject::OperatorNotEqual));
    return nullptr;
}

namespace {

// Compares identity, not value: both sides are dereferenced and the addresses compared, and no
// operator of either object runs. Two separate pointer values to one object are therefore the
// same, and so are null and a pointer value to nothing, since both sides come down to null.
bool SameObject(void *pArguments)
{
    VNObject *pLeft = Value(pArguments, 0);
    VNObject *pRight = Value(pArguments, 1);
    return (pLeft != nullptr ? pLeft->Dereference() : nullptr) == (pRight != nullptr ? pRight->Dereference() : nullptr);
}

} // namespace

const wchar_t *nxs_nakedcall___nvn_operator_pointer_equal(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_pointer_equal)
    SetValue(pContext, pScript->NewBoolean(SameObject(pArguments)));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_pointer_not_equal(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_pointer_not_equal)
    SetValue(pContext, pScript->NewBoolean(!SameObject(pArguments)));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_logical_and(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_logical_and)
    VNObject *pLeft = Value(pArguments, 0);
    // Both operands are already evaluated when the native is called, so stopping early only saves
    // an AsBoolean call; it does not keep the right expression from running. Because both null
    // tests come first, a null right gives false without the left being asked.
    VNObject *pRight = Value(pArguments, 1);
    // The right operand is asked only once the left answered true.
    const bool bValue = pLeft != nullptr && pRight != nullptr && pLeft->AsBoolean() && pRight->AsBoolean();
    SetValue(pContext, pScript->NewBoolean(bValue));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_logical_or(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_logical_or)
    VNObject *pLeft = Value(pArguments, 0);
    VNObject *pRight = Value(pArguments, 1);
    // A null operand counts as false. The right is asked when the left is null or answered false,
    // and not after a true left. The result is a new script boolean, not the operand that decided
    // it.
    const bool bValue = (pLeft != nullptr && pLeft->AsBoolean()) || (pRight != nullptr && pRight->AsBoolean());
    SetValue(pContext, pScript->NewBoolean(bValue));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_instance_of(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_instance_of)
    VNObject *pLeft = Value(pArguments, 0);
    VNObject *pRight = Value(pArguments, 1);
    // Dereferenced so that a pointer value to a class is accepted on the right as well as the
    // class itself.
    VNObject *pType = pRight != nullptr ? pRight->Dereference() : nullptr;
    bool bValue = false;
    // The right side is checked before the left is looked at, so a wrong right operand raises the
    // exception even when the left is null. The typeClass test is also what allows the static_cast
    // below, which checks nothing itself. A null left with a proper class gives false and no
    // exception.
    if (pType == nullptr || pType->GetTypeId() != VNObject::typeClass)
        pScript->ThrowException(L"instanceof の右辺が型指定ではありません");
    else if (pLeft != nullptr)
        bValue = pLeft->InstanceOf(static_cast<VNClass *>(pType)) != nullptr;
    SetTruth(pContext, bValue);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_ptr_operator_equal(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_ptr_operator_equal)
    (void)pScript;
    SetTruth(pContext, PointerEqual(pArguments));
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_ptr_operator_not_equal(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_ptr_operator_not_equal)
    (void)pScript;
    // Negates the same helper as the equal native, so the two give opposite answers for the same
    // operands.
    SetTruth(pContext, !PointerEqual(pArguments));
    return nullptr;
}

// Assignment ---------------------------------------------------------------------------

const wchar_t *nxs_nakedcall___nvn_operator_move(Context *pContext, void *pArguments)
{
    // Assignment is an operation on the target object. The argument slot is not replaced here,
    // which is why a null target has nothing to receive the value and is refused.
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMove);
    return nullptr;
}

// A compound assignment is one member call on the target, not OperatorAdd followed by
// OperatorMove, so the target's class handles reading and storing together. The same holds for the
// other compound natives below.
const wchar_t *nxs_nakedcall___nvn_operator_move_add(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_add)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveAdd);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_move_sub(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_sub)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveSub);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_move_mul(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_mul)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveMul);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_move_div(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_div)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveDiv);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_move_mod(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_mod)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveMod);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_move_bit_and(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_bit_and)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveBitAnd);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_move_bit_or(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_bit_or)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveBitOr);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_move_bit_xor(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_bit_xor)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveBitXor);
    return nullptr;
}

const wchar_t *nxs_nakedcall___nvn_operator_move_shift_left(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_shift_left)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveShiftLeft);
    return nullptr;
}

// The compound form of nxs_nakedcall___nvn_operator_shift_right. The sign-propagating one is the
// next native, so the two must not be told apart by the direction in their names.
const wchar_t *nxs_nakedcall___nvn_operator_move_shift_right(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_shift_right)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveShiftRight);
    return nullptr;
}

// The sign-propagating right shift (>>=), whatever the name says: modules
// import it under this name.

const wchar_t *nxs_nakedcall___nvn_operator_move_shift_left_arithmetic(Context *pContext, void *pArguments)
{
    VN_BRIDGE_CONTEXT(pScript, nxs_nakedcall___nvn_operator_move_shift_left_arithmetic)
    ApplyAssignment(pContext, pScript, pArguments, &VNObject::OperatorMoveShiftRightArithmetic);
    return nullptr;
}
