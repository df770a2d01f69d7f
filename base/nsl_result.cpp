/*
 * Turns a result into a text for display, and provides a trace call that does nothing.
 */
#include "base/nsl_result.h"

NSL_API const char *nslGetResultText(NSLResult result)
{
    switch (result) {
    case NSL_RESULT_SUCCESS:
        return "関数は成功しました。";
    case NSL_RESULT_FAILED:
        return "関数は失敗しました。";
    case NSL_RESULT_INTERRUPTED:
        return "処理が中断されました。";
    case NSL_RESULT_INVALID_PARAMETER:
        return "不正なパラメータが指定されました。";
    case NSL_RESULT_TIMEOUT:
        return "関数はタイムアウトしました。";
    case NSL_RESULT_PENDING:
        return "処理がペンディング状態です。";
    case NSL_RESULT_CONTINUING:
        return "処理は継続中です。";
    case NSL_RESULT_UNSUPPORTED:
        return "未対応の機能を利用しようとしました。";
    default:
        break;
    }
    // Values from this base up are themselves addresses of texts and are returned as they are;
    // other unlisted values get the unknown-code text.
    if (static_cast<uintptr_t>(result) >= NSL_RESULT_TEXT_BASE)
        return reinterpret_cast<const char *>(result);
    return "未知のエラーコードです。";
}

// Accepts and drops its arguments.
NSL_API void nslTrace(const char *, ...)
{
}
