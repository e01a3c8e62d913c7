// The update server's version document. Invariants: never throws; the answer is one of the three
// record shapes; an offered update keeps the server's keys in order with "current_version" and
// "has_update" set.

#include "fuzz_support.h"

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
    FUZZ_CHECK(r.contains("has_update"));
    if (r.has_update()) {
        FUZZ_CHECK(r.record["has_update"] == true);
        FUZZ_CHECK(r.text("current_version").value_or("<none>") == installed);
        FUZZ_CHECK(version_greater(r.contains("version") ? parse_version(*r.value("version")) : parse_version(QStringLiteral("0.0.0")),
                                   parse_version(installed)));
        // Everything the dialogs and the download read must be readable without a throw.
        (void)r.str("version");
        (void)r.text("download_url");
        (void)r.truthy("force_update");
        (void)update_folder_name(update_version_text(r));
    } else {
        FUZZ_CHECK(r.record.size() == 2);
        FUZZ_CHECK(r.contains("current_version") != r.contains("error"));
    }
    return 0;
}
