// The bridge natives of compiled Velnor code: the seventy functions the
// program exports for Kovara2 modules built in this process, which import
// each as "__nvn_" followed by its operation.
//
// Every native has the native form (VM context, argument block of 64-bit
// slots) and finds its script context through the user word of the calling
// context's thread object.  Without one it returns "velnor context missing
// (" + its name + ")", the only status it ever gives; every other failure is
// raised as a script exception, with 0 or null in acc.  Natives borrow their
// arguments; a script value they give back carries one reference, a raw
// pointer one pointer reference of its mapper.
#pragma once

#include "base/nsl_export.h"
#include "common/qvxxs/nxs_standard_vm.h"

namespace Velnor {

// Declares the entry points through which compiled scripts hand work back to the script runtime:
// reference counts, object creation, calls, exceptions, member access and operators on script
// values. A call passes through the same stages each time: the calling context leads to its thread
// object, that object's user word to the script context, the operands come out of the argument
// block, and the result goes to the acc register. The functions share no state declared here; what
// ties them together is the script context and its pending exception. The shared signature lets
// one table hold them all, and the C++ names matter less than the registered strings, which
// modules link by.
enum : int
{
    // Equals the number of functions declared below. A new native needs its declaration, its table
    // entry at the sorted place and this count raised together: with too many entries the table
    // does not compile, while with too few the language fills the tail with zeroed registrations
    // and gives no error.
    bridgeNativeCount = 70,
};

// Every bridge native under its full name, sorted by name (UTF-16 order):
// the table the machine registers with its VM, so that every program that
// can run compiled scripts links them.
NSL_EXPORT extern const NXSKovara2::NativeRegistration g_bridgeNatives[bridgeNativeCount];

} // namespace Velnor

// The lookup accepts a null calling context or one without an owner and ends in the status text,
// which is a string literal, so the caller must not free it. The declarations are grouped by
// purpose and not in table order: add_ref stands first here, yet add_ptr_ref sorts before it
// because 'p' precedes 'r'.
NSL_API const wchar_t *nxs_nakedcall___nvn_add_ref(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_release_ref(NXSKovara2Processor::Context *pContext, void *pArguments);
// A raw pointer is a 64-bit number with no object address in it; its mapper is found by
// HandleOfPointer, which adds 2^31 before taking the high word. With handle 5, 0x500000010 gives
// 5, and so does 0x4FFFFFFF0, which lies 16 bytes before the start of the range. Taking the plain
// high word would give 4 for the second and count on the wrong mapper.
NSL_API const wchar_t *nxs_nakedcall___nvn_add_ptr_ref(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_release_ptr_ref(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_realize_pointer(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_bound_pointer(NXSKovara2Processor::Context *pContext, void *pArguments);
// Code that makes a pointer through PublishMapper gives the buffer's reference away even when the
// call fails, so it must not release the buffer afterwards. A returned 0 means the exception is
// already raised.
NSL_API const wchar_t *nxs_nakedcall___nvn_create_pointer(NXSKovara2Processor::Context *pContext, void *pArguments);
// Differs from the next declaration only in the case of one letter, so lookups must be
// case-sensitive. In UTF-16 order capitals come first: new_Pointer sorts before new_integer, and
// new_pointer after it.
NSL_API const wchar_t *nxs_nakedcall___nvn_new_pointer(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_new_Pointer(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_new_Array(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_new_String(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_new_Object(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_new_integer(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_new_real_number(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_realize_integer(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_realize_real_number(NXSKovara2Processor::Context *pContext,
                                                               void *pArguments);
// Because arguments are borrowed, a native that gives back the very object it was passed still has
// to add a reference for the result; otherwise the caller's two releases would meet a single
// count.
NSL_API const wchar_t *nxs_nakedcall___nvn_cast_object(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_clone_object(NXSKovara2Processor::Context *pContext, void *pArguments);
// The call natives take a variable number of values, gathered by ArgumentArray from a count slot
// and the slots after it. If slot 2 holds 3, the values are slots 3, 4 and 5, and at least 6 slots
// must remain on the stack; with 5 left the count is refused. Up to 15 values need no heap block.
// Valid() must be checked before the values are used, and they must not be used once the array
// object is gone.
NSL_API const wchar_t *nxs_nakedcall___nvn_call_function_virtual(NXSKovara2Processor::Context *pContext,
                                                                 void *pArguments);
// An argument block outside the calling thread's stack counts as having 0 slots left, so even its
// count slot is not read by the fast path.
NSL_API const wchar_t *nxs_nakedcall___nvn_call_function_obj(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_call_function_proto(NXSKovara2Processor::Context *pContext,
                                                               void *pArguments);
// The spelling, letter for letter, is part of the import name. Changing it here means changing the
// table and every module that imports it.
NSL_API const wchar_t *nxs_nakedcall___nvn_set_currrent_position(NXSKovara2Processor::Context *pContext,
                                                                 void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_set_exception_position(NXSKovara2Processor::Context *pContext,
                                                                  void *pArguments);
// A 0 in acc does not prove failure, since false and a null value look the same. Only the script's
// pending exception tells them apart, so compiled code has to ask for it after a call that can
// fail.
NSL_API const wchar_t *nxs_nakedcall___nvn_is_exception(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_throw_exception(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_get_member_as(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_get_element_as(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_plus(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_negate(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_bit_not(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_increment(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_decrement(NXSKovara2Processor::Context *pContext, void *pArguments);
// SetTruth writes true as all 64 bits set and false as 0. Test such a result against zero, not
// against 1; a bitwise complement turns one truth value into the other.
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_boolean(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_logical_not(NXSKovara2Processor::Context *pContext,
                                                                void *pArguments);
// Operands are addressed by slot, 8 bytes each, so slot 1 is bytes 8 to 15 of the block. A script
// value uses only the low 32 bits of its slot, and whatever the high half holds is ignored.
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_add(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_sub(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_mul(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_div(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_mod(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_bit_and(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_bit_or(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_bit_xor(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_shift_left(NXSKovara2Processor::Context *pContext,
                                                               void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_shift_right(NXSKovara2Processor::Context *pContext,
                                                                void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_shift_right_arithmetic(NXSKovara2Processor::Context *pContext,
                                                                           void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_less_equal(NXSKovara2Processor::Context *pContext,
                                                               void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_less_than(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_grater_equal(NXSKovara2Processor::Context *pContext,
                                                                 void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_grater_than(NXSKovara2Processor::Context *pContext,
                                                                void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_equal(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_not_equal(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_pointer_equal(NXSKovara2Processor::Context *pContext,
                                                                  void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_pointer_not_equal(NXSKovara2Processor::Context *pContext,
                                                                      void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_logical_and(NXSKovara2Processor::Context *pContext,
                                                                void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_logical_or(NXSKovara2Processor::Context *pContext,
                                                               void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_instance_of(NXSKovara2Processor::Context *pContext,
                                                                void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_add(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_sub(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_mul(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_div(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_mod(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_bit_and(NXSKovara2Processor::Context *pContext,
                                                                 void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_bit_or(NXSKovara2Processor::Context *pContext,
                                                                void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_bit_xor(NXSKovara2Processor::Context *pContext,
                                                                 void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_shift_left(NXSKovara2Processor::Context *pContext,
                                                                    void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_shift_right(NXSKovara2Processor::Context *pContext,
                                                                     void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_operator_move_shift_left_arithmetic(NXSKovara2Processor::Context *pContext,
                                                                               void *pArguments);
// A slot that holds a raw pointer must be read whole with Slot. Read through Value, 0x500000010
// and 0x600000010 would both shrink to 0x10 and compare equal although their handles differ.
NSL_API const wchar_t *nxs_nakedcall___nvn_ptr_operator_equal(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall___nvn_ptr_operator_not_equal(NXSKovara2Processor::Context *pContext,
                                                                  void *pArguments);
