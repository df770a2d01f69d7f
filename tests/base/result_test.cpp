// Result words map to their fixed Japanese texts; a word of 0x10000 or more
// is the address of its own message.
#include "base/nsl_result.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(ResultWords, TextsOfCodesAndMessages)
{
    struct Case
    {
        NSLResult result;
        const char *text;
    } cases[] = {
        {0, "関数は成功しました。"},
        {1, "関数は失敗しました。"},
        {2, "処理が中断されました。"},
        {3, "不正なパラメータが指定されました。"},
        {4, "関数はタイムアウトしました。"},
        {5, "処理がペンディング状態です。"},
        {6, "処理は継続中です。"},
        {-1, "未対応の機能を利用しようとしました。"},
        {7, "未知のエラーコードです。"},
        {0xFFFF, "未知のエラーコードです。"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.text, nslGetResultText(c.result)) << c.result;

    static const char message[] = "ファイルが見つかりません。";
    EXPECT_EQ(message, nslGetResultText(nslResultFromText(message)));

    // The texts are Shift-JIS: 関 is 0x8A 0xD6.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(nslGetResultText(0));
    EXPECT_EQ(0x8A, bytes[0]);
    EXPECT_EQ(0xD6, bytes[1]);
    nslTrace("ignored %d %s", 1, "text");
}
