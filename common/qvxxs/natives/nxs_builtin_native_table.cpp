/*
 * Ties row names to the native functions and object factories that ship with the library, and
 * hands the result to the VM as two tables. A row pairs a wide-string name with a function
 * address, and that name is the function's own name with its prefix cut off, odd spellings
 * included. The headers above supply the declarations, so a new row needs its function declared in
 * one of them. Both counts are taken from the array sizes with sizeof, so they follow when a row
 * is added or removed. InstallBuiltinNativeTables is the one step that runs; the rest is constant
 * data.
 */
#include "common/qvxxs/natives/nxs_builtin_native_table.h"

#include "common/qvxxs/natives/nxs_file_natives.h"
#include "common/qvxxs/natives/nxs_synchronism_entries.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_heap_buffer.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "velnor/bridge/vn_bridge_natives.h"

namespace NXSKovara2 {

// Kept by hand in unsigned UTF-16 order (upper case before "_", "_" before
// lower case); each family joins at its place.
// clang-format off
const NativeFunctionEntry entryNakedCall[] = {
    {L"KSystem_File_CreateDirectory", &nxs_nakedcall_KSystem_File_CreateDirectory},
    {L"KSystem_File_Duplicate", &nxs_nakedcall_KSystem_File_Duplicate},
    {L"KSystem_File_GetDefaultDirectory", &nxs_nakedcall_KSystem_File_GetDefaultDirectory},
    {L"KSystem_File_GetFileTime", &nxs_nakedcall_KSystem_File_GetFileTime},
    {L"KSystem_File_GetLength", &nxs_nakedcall_KSystem_File_GetLength},
    {L"KSystem_File_GetPosition", &nxs_nakedcall_KSystem_File_GetPosition},
    {L"KSystem_File_IsExistingFile", &nxs_nakedcall_KSystem_File_IsExistingFile},
    {L"KSystem_File_IsSeekable", &nxs_nakedcall_KSystem_File_IsSeekable},
    {L"KSystem_File_ListDirectories", &nxs_nakedcall_KSystem_File_ListDirectories},
    {L"KSystem_File_ListFiles", &nxs_nakedcall_KSystem_File_ListFiles},
    {L"KSystem_File_NewOpen", &nxs_nakedcall_KSystem_File_NewOpen},
    {L"KSystem_File_QueryFileState", &nxs_nakedcall_KSystem_File_QueryFileState},
    {L"KSystem_File_Read", &nxs_nakedcall_KSystem_File_Read},
    {L"KSystem_File_RemoveDirectory", &nxs_nakedcall_KSystem_File_RemoveDirectory},
    {L"KSystem_File_RemoveFile", &nxs_nakedcall_KSystem_File_RemoveFile},
    {L"KSystem_File_RenameFile", &nxs_nakedcall_KSystem_File_RenameFile},
    {L"KSystem_File_Seek", &nxs_nakedcall_KSystem_File_Seek},
    {L"KSystem_File_SetEndOfFile", &nxs_nakedcall_KSystem_File_SetEndOfFile},
    {L"KSystem_File_SetFileTime", &nxs_nakedcall_KSystem_File_SetFileTime},
    {L"KSystem_File_Write", &nxs_nakedcall_KSystem_File_Write},
    {L"KSystem_MemoryReferenceFile_AttachMemory", &nxs_nakedcall_KSystem_MemoryReferenceFile_AttachMemory},
    {L"KSystem_Mutex_Create", &nxs_nakedcall_KSystem_Mutex_Create},
    {L"KSystem_Mutex_Release", &nxs_nakedcall_KSystem_Mutex_Release},
    {L"KSystem_Semaphore_Create", &nxs_nakedcall_KSystem_Semaphore_Create},
    {L"KSystem_Semaphore_Release", &nxs_nakedcall_KSystem_Semaphore_Release},
    {L"KSystem_SignalEvent_Create", &nxs_nakedcall_KSystem_SignalEvent_Create},
    {L"KSystem_SignalEvent_ResetSignal", &nxs_nakedcall_KSystem_SignalEvent_ResetSignal},
    {L"KSystem_SignalEvent_SetSignal", &nxs_nakedcall_KSystem_SignalEvent_SetSignal},
    {L"KSystem_Synchronism_Value", &nxs_nakedcall_KSystem_Synchronism_Value},
    {L"KSystem_Synchronism_Wait", &nxs_nakedcall_KSystem_Synchronism_Wait},
    {L"KSystem_Thread_BeginFrameThread", &nxs_nakedcall_KSystem_Thread_BeginFrameThread},
    {L"KSystem_Thread_BeginThread", &nxs_nakedcall_KSystem_Thread_BeginThread},
    {L"KSystem_Thread_ContinueFrameThread", &nxs_nakedcall_KSystem_Thread_ContinueFrameThread},
    {L"KSystem_Thread_GetCurrentThread", &nxs_nakedcall_KSystem_Thread_GetCurrentThread},
    {L"KSystem_Thread_GetCurrentThreadProc", &nxs_nakedcall_KSystem_Thread_GetCurrentThreadProc},
    {L"KSystem_Thread_GetLocalStorageAs", &nxs_nakedcall_KSystem_Thread_GetLocalStorageAs},
    {L"KSystem_Thread_IsRunning", &nxs_nakedcall_KSystem_Thread_IsRunning},
    {L"KSystem_Thread_SetLocalStorageAs", &nxs_nakedcall_KSystem_Thread_SetLocalStorageAs},
    {L"KSystem_Thread_ThrowException", &nxs_nakedcall_KSystem_Thread_ThrowException},
    {L"KSystem_Thread_Wait", &nxs_nakedcall_KSystem_Thread_Wait},
    {L"KSystem_VolatileObject_AttachVolatileInterface", &nxs_nakedcall_KSystem_VolatileObject_AttachVolatileInterface},
    {L"__nvn_add_ptr_ref", &nxs_nakedcall___nvn_add_ptr_ref},
    {L"__nvn_add_ref", &nxs_nakedcall___nvn_add_ref},
    {L"__nvn_bound_pointer", &nxs_nakedcall___nvn_bound_pointer},
    {L"__nvn_call_function_obj", &nxs_nakedcall___nvn_call_function_obj},
    {L"__nvn_call_function_proto", &nxs_nakedcall___nvn_call_function_proto},
    {L"__nvn_call_function_virtual", &nxs_nakedcall___nvn_call_function_virtual},
    {L"__nvn_cast_object", &nxs_nakedcall___nvn_cast_object},
    {L"__nvn_clone_object", &nxs_nakedcall___nvn_clone_object},
    {L"__nvn_create_pointer", &nxs_nakedcall___nvn_create_pointer},
    {L"__nvn_get_element_as", &nxs_nakedcall___nvn_get_element_as},
    {L"__nvn_get_member_as", &nxs_nakedcall___nvn_get_member_as},
    {L"__nvn_is_exception", &nxs_nakedcall___nvn_is_exception},
    {L"__nvn_new_Array", &nxs_nakedcall___nvn_new_Array},
    {L"__nvn_new_Object", &nxs_nakedcall___nvn_new_Object},
    {L"__nvn_new_Pointer", &nxs_nakedcall___nvn_new_Pointer},
    {L"__nvn_new_String", &nxs_nakedcall___nvn_new_String},
    {L"__nvn_new_integer", &nxs_nakedcall___nvn_new_integer},
    {L"__nvn_new_pointer", &nxs_nakedcall___nvn_new_pointer},
    {L"__nvn_new_real_number", &nxs_nakedcall___nvn_new_real_number},
    {L"__nvn_operator_add", &nxs_nakedcall___nvn_operator_add},
    {L"__nvn_operator_bit_and", &nxs_nakedcall___nvn_operator_bit_and},
    {L"__nvn_operator_bit_not", &nxs_nakedcall___nvn_operator_bit_not},
    {L"__nvn_operator_bit_or", &nxs_nakedcall___nvn_operator_bit_or},
    {L"__nvn_operator_bit_xor", &nxs_nakedcall___nvn_operator_bit_xor},
    {L"__nvn_operator_boolean", &nxs_nakedcall___nvn_operator_boolean},
    {L"__nvn_operator_decrement", &nxs_nakedcall___nvn_operator_decrement},
    {L"__nvn_operator_div", &nxs_nakedcall___nvn_operator_div},
    {L"__nvn_operator_equal", &nxs_nakedcall___nvn_operator_equal},
    {L"__nvn_operator_grater_equal", &nxs_nakedcall___nvn_operator_grater_equal},
    {L"__nvn_operator_grater_than", &nxs_nakedcall___nvn_operator_grater_than},
    {L"__nvn_operator_increment", &nxs_nakedcall___nvn_operator_increment},
    {L"__nvn_operator_instance_of", &nxs_nakedcall___nvn_operator_instance_of},
    {L"__nvn_operator_less_equal", &nxs_nakedcall___nvn_operator_less_equal},
    {L"__nvn_operator_less_than", &nxs_nakedcall___nvn_operator_less_than},
    {L"__nvn_operator_logical_and", &nxs_nakedcall___nvn_operator_logical_and},
    {L"__nvn_operator_logical_not", &nxs_nakedcall___nvn_operator_logical_not},
    {L"__nvn_operator_logical_or", &nxs_nakedcall___nvn_operator_logical_or},
    {L"__nvn_operator_mod", &nxs_nakedcall___nvn_operator_mod},
    {L"__nvn_operator_move", &nxs_nakedcall___nvn_operator_move},
    {L"__nvn_operator_move_add", &nxs_nakedcall___nvn_operator_move_add},
    {L"__nvn_operator_move_bit_and", &nxs_nakedcall___nvn_operator_move_bit_and},
    {L"__nvn_operator_move_bit_or", &nxs_nakedcall___nvn_operator_move_bit_or},
    {L"__nvn_operator_move_bit_xor", &nxs_nakedcall___nvn_operator_move_bit_xor},
    {L"__nvn_operator_move_div", &nxs_nakedcall___nvn_operator_move_div},
    {L"__nvn_operator_move_mod", &nxs_nakedcall___nvn_operator_move_mod},
    {L"__nvn_operator_move_mul", &nxs_nakedcall___nvn_operator_move_mul},
    {L"__nvn_operator_move_shift_left", &nxs_nakedcall___nvn_operator_move_shift_left},
    {L"__nvn_operator_move_shift_left_arithmetic", &nxs_nakedcall___nvn_operator_move_shift_left_arithmetic},
    {L"__nvn_operator_move_shift_right", &nxs_nakedcall___nvn_operator_move_shift_right},
    {L"__nvn_operator_move_sub", &nxs_nakedcall___nvn_operator_move_sub},
    {L"__nvn_operator_mul", &nxs_nakedcall___nvn_operator_mul},
    {L"__nvn_operator_negate", &nxs_nakedcall___nvn_operator_negate},
    {L"__nvn_operator_not_equal", &nxs_nakedcall___nvn_operator_not_equal},
    {L"__nvn_operator_plus", &nxs_nakedcall___nvn_operator_plus},
    {L"__nvn_operator_pointer_equal", &nxs_nakedcall___nvn_operator_pointer_equal},
    {L"__nvn_operator_pointer_not_equal", &nxs_nakedcall___nvn_operator_pointer_not_equal},
    {L"__nvn_operator_shift_left", &nxs_nakedcall___nvn_operator_shift_left},
    {L"__nvn_operator_shift_right", &nxs_nakedcall___nvn_operator_shift_right},
    {L"__nvn_operator_shift_right_arithmetic", &nxs_nakedcall___nvn_operator_shift_right_arithmetic},
    {L"__nvn_operator_sub", &nxs_nakedcall___nvn_operator_sub},
    {L"__nvn_ptr_operator_equal", &nxs_nakedcall___nvn_ptr_operator_equal},
    {L"__nvn_ptr_operator_not_equal", &nxs_nakedcall___nvn_ptr_operator_not_equal},
    {L"__nvn_realize_integer", &nxs_nakedcall___nvn_realize_integer},
    {L"__nvn_realize_pointer", &nxs_nakedcall___nvn_realize_pointer},
    {L"__nvn_realize_real_number", &nxs_nakedcall___nvn_realize_real_number},
    {L"__nvn_release_ptr_ref", &nxs_nakedcall___nvn_release_ptr_ref},
    {L"__nvn_release_ref", &nxs_nakedcall___nvn_release_ref},
    {L"__nvn_set_currrent_position", &nxs_nakedcall___nvn_set_currrent_position},
    {L"__nvn_set_exception_position", &nxs_nakedcall___nvn_set_exception_position},
    {L"__nvn_throw_exception", &nxs_nakedcall___nvn_throw_exception},
};
// clang-format on
const uint32_t countNakedCall = sizeof(entryNakedCall) / sizeof(entryNakedCall[0]);

// clang-format off
const ObjectFactoryEntry entryNewObject[] = {
    {L"KSystem_Buffer", &nxs_new_object_KSystem_Buffer},
    {L"KSystem_DualBuffer", &nxs_new_object_KSystem_DualBuffer},
    {L"KSystem_File", &nxs_new_object_KSystem_File},
    {L"KSystem_HeapBuffer", &nxs_new_object_KSystem_HeapBuffer},
    {L"KSystem_MemoryReferenceFile", &nxs_new_object_KSystem_MemoryReferenceFile},
    {L"KSystem_Mutex", &nxs_new_object_KSystem_Mutex},
    {L"KSystem_Reference", &nxs_new_object_KSystem_Reference},
    {L"KSystem_Semaphore", &nxs_new_object_KSystem_Semaphore},
    {L"KSystem_SignalEvent", &nxs_new_object_KSystem_SignalEvent},
    {L"KSystem_Thread", &nxs_new_object_KSystem_Thread},
    {L"KSystem_VolatileObject", &nxs_new_object_KSystem_VolatileObject},
};
// clang-format on
const uint32_t countNewObject = sizeof(entryNewObject) / sizeof(entryNewObject[0]);

// Rows have to be in order before this runs, since nothing here sorts or checks them. The order
// goes by code unit, not by alphabet: "S" is 0x53, "_" is 0x5F and "i" is 0x69, so
// __nvn_new_String stands before __nvn_new_integer, and __nvn_new_Pointer and __nvn_new_pointer
// are two separate rows with other names between them. A name that is the beginning of another
// comes first, as __nvn_operator_move does before __nvn_operator_move_add. A case-insensitive sort
// by an editor would break this.
void InstallBuiltinNativeTables()
{
    // Each array travels with its own count because neither has a closing row to stop at; the
    // factory table, for example, goes over with a count of 11. The arrays have static storage, so
    // the pointers stay valid for as long as the library is loaded. They hold string literals and
    // function addresses, with no constructor to run first, so the call does not depend on other
    // set-up within these tables. Swapping in another table means passing its matching count too,
    // or a reader would run past its end or miss rows.
    SetBuiltinTables(entryNakedCall, countNakedCall, entryNewObject, countNewObject);
}

} // namespace NXSKovara2
