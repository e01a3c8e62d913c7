// The update server's version document. Invariants: never throws; the answer is one of the three
// record shapes; an offered update keeps the server's keys in order with "current_version" and
// "has_update" set; a document nested past the limit is the format failure; every text the offer
// dialog builds from an offered record can be built.

#include "fuzz_support.h"

#include "common/json_file.h"
#include "update/update_check_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzBytes in(data, size);
    const QString installed = QString::fromUtf8(in.line());
    const QByteArray body = in.rest();
    UpdateInfo r;
    try {
        r = evaluate_version_document(body, installed);
    } catch (...) {
        FUZZ_CHECK(!"evaluate_version_document threw");
    }
    FUZZ_CHECK(r.record.is_object());
    if (!json_nesting_error(std::string_view(body.constData(), size_t(body.size()))).isEmpty())
        FUZZ_CHECK(r.text("error").value_or("") == QStringLiteral("服务器响应格式错误"));
    FUZZ_CHECK(r.contains("has_update"));
    if (r.has_update()) {
        FUZZ_CHECK(r.record["has_update"] == true);
        FUZZ_CHECK(r.text("current_version").value_or("<none>") == installed);
        // The offered version as the record shows it (a whole number past 64 bits, which the record
        // holds as a float, by the digits the document wrote) is the newer one.
        const QString offered = r.contains("version") ? r.str("version") : QStringLiteral("0.0.0");
        FUZZ_CHECK(version_greater(parse_version(offered), parse_version(installed)));
        // Everything the dialogs and the download read must be readable without a throw.
        (void)r.str("version");
        for (const auto& item : r.record.items())
            (void)python_str(item.value());
        (void)r.text("download_url");
        (void)r.truthy("force_update");
        (void)update_folder_name(update_version_text(r));
    } else {
        FUZZ_CHECK(r.record.size() == 2);
        FUZZ_CHECK(r.contains("current_version") != r.contains("error"));
    }
    return 0;
}
