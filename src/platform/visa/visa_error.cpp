/*
 * Turns numeric VISA status codes into names, descriptions and exception messages. One static
 * table feeds one lookup, which the three text functions share; a code that is not listed ends in
 * an empty string or a generic line. VisaError builds its what() from the full status text plus an
 * optional detail, while with_text() goes round the table and takes a finished message. Either way
 * the number is kept beside the text.
 */
#include "platform/visa/visa_error.h"

namespace {

struct StatusEntry {
    qint32 code;
    const char* name;
    const char* description;
};

// The order of entries does not matter to the lookup, but a code listed twice would show its first
// entry only.
const StatusEntry STATUS_TABLE[] = {
    {VI_SUCCESS, "VI_SUCCESS", "Operation completed successfully."},
    {VI_SUCCESS_TERM_CHAR, "VI_SUCCESS_TERM_CHAR", "The specified termination character was read."},
    {VI_SUCCESS_MAX_CNT, "VI_SUCCESS_MAX_CNT", "The number of bytes read is equal to the input count."},
    {VI_ERROR_SYSTEM_ERROR, "VI_ERROR_SYSTEM_ERROR", "Unknown system error (miscellaneous error)."},
    {VI_ERROR_INV_OBJECT, "VI_ERROR_INV_OBJECT", "The given session or object reference is invalid."},
    {VI_ERROR_RSRC_NFOUND, "VI_ERROR_RSRC_NFOUND",
     "Insufficient location information or the requested device or resource is not present in the system."},
    {VI_ERROR_INV_RSRC_NAME, "VI_ERROR_INV_RSRC_NAME", "Invalid resource reference specified. Parsing error."},
    {VI_ERROR_TMO, "VI_ERROR_TMO", "Timeout expired before operation completed."},
    {VI_ERROR_CLOSING_FAILED, "VI_ERROR_CLOSING_FAILED",
     "The VISA driver failed to properly close the session or object reference. This might be due to an error "
     "freeing internal or OS resources, a failed network connection, or a lower-level driver or OS error."},
    {VI_ERROR_ALLOC, "VI_ERROR_ALLOC", "Insufficient system resources to perform necessary memory allocation."},
    {VI_ERROR_IO, "VI_ERROR_IO", "Could not perform operation because of I/O error."},
    {VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER", "The given session or object reference does not support this operation."},
    {VI_ERROR_RSRC_BUSY, "VI_ERROR_RSRC_BUSY", "The resource is valid, but VISA cannot currently access it."},
    {VI_ERROR_LIBRARY_NFOUND, "VI_ERROR_LIBRARY_NFOUND", "A code library required by VISA could not be located or loaded."},
    {VI_ERROR_CONN_LOST, "VI_ERROR_CONN_LOST", "The connection for the given session has been lost."},
};

// Scans the table from the top and returns a pointer into it, valid as long as the program runs,
// or null for an unlisted code. Callers must test for null.
const StatusEntry* find_status(qint32 status)
{
    for (const StatusEntry& e : STATUS_TABLE) {
        if (e.code == status)
            return &e;
    }
    return nullptr;
}

}  // namespace

QString visa_status_name(qint32 status)
{
    const StatusEntry* e = find_status(status);
    return e ? QString::fromLatin1(e->name) : QString();
}

QString visa_status_description(qint32 status)
{
    const StatusEntry* e = find_status(status);
    return e ? QString::fromLatin1(e->description) : QString();
}

QString visa_status_text(qint32 status)
{
    const StatusEntry* e = find_status(status);
    // An unlisted code such as -1 gives "VI_ERROR (-1): Unknown status code."
    if (!e)
        return QStringLiteral("VI_ERROR (%1): Unknown status code.").arg(status);
    return QStringLiteral("%1 (%2): %3").arg(QLatin1String(e->name)).arg(status).arg(QLatin1String(e->description));
}

namespace {
std::string compose(qint32 status, const QString& detail)
{
    QString text = visa_status_text(status);
    // The space is added together with the detail, so a message without one has no trailing blank.
    if (!detail.isEmpty())
        text += QLatin1Char(' ') + detail;
    return text.toStdString();
}
}  // namespace

VisaError::VisaError(qint32 status, const QString& detail) : std::runtime_error(compose(status, detail)), status_(status) {}

// The Verbatim tag keeps this overload apart from the public constructor, which would put the
// status text in front.
VisaError::VisaError(Verbatim, qint32 status, const QString& text) : std::runtime_error(text.toStdString()), status_(status) {}

VisaError VisaError::with_text(qint32 status, const QString& text)
{
    return VisaError(Verbatim{}, status, text);
}
