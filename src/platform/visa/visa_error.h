#pragma once

#include <QString>
#include <QtGlobal>

#include <stdexcept>

// VISA completion and error codes (signed 32-bit, as the VISA standard defines them).
constexpr qint32 VI_SUCCESS = 0;
constexpr qint32 VI_SUCCESS_TERM_CHAR = 0x3FFF0005;
constexpr qint32 VI_SUCCESS_MAX_CNT = 0x3FFF0006;

constexpr qint32 VI_ERROR_SYSTEM_ERROR = -1073807360;
constexpr qint32 VI_ERROR_INV_OBJECT = -1073807346;
constexpr qint32 VI_ERROR_RSRC_NFOUND = -1073807343;
constexpr qint32 VI_ERROR_INV_RSRC_NAME = -1073807342;
constexpr qint32 VI_ERROR_TMO = -1073807339;
constexpr qint32 VI_ERROR_CLOSING_FAILED = -1073807338;
constexpr qint32 VI_ERROR_ALLOC = -1073807300;
constexpr qint32 VI_ERROR_IO = -1073807298;
constexpr qint32 VI_ERROR_NSUP_OPER = -1073807257;
constexpr qint32 VI_ERROR_RSRC_BUSY = -1073807246;
constexpr qint32 VI_ERROR_LIBRARY_NFOUND = -1073807202;
constexpr qint32 VI_ERROR_CONN_LOST = -1073807194;

// Status name ("VI_ERROR_TMO") and standard description; empty for unknown codes.
QString visa_status_name(qint32 status);
QString visa_status_description(qint32 status);

// "NAME (code): description" for a status, e.g.
// "VI_ERROR_TMO (-1073807339): Timeout expired before operation completed."
QString visa_status_text(qint32 status);

class VisaError : public std::runtime_error {
public:
    // what(): the status text, then the detail (if any) after a space.
    explicit VisaError(qint32 status, const QString& detail = {});
    // A whole text from elsewhere (the system library's viStatusDesc), used as it is.
    static VisaError with_text(qint32 status, const QString& text);

    qint32 status() const { return status_; }
    QString text() const { return QString::fromUtf8(what()); }

private:
    struct Verbatim {};
    VisaError(Verbatim, qint32 status, const QString& text);
    qint32 status_;
};
