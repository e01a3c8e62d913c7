/*
 * Turns VISA resource strings into addresses, builds the listing name of a USB device and matches
 * resources against search expressions. parse_resource_name() splits at "::" and hands the parts
 * to one parser per interface prefix. Each parser checks the number of parts before it indexes
 * past the first, and returns nullopt at the first part that does not fit, so no half-filled
 * address gets out. Matching is separate: visa_match() translates the expression into a regular
 * expression and runs that.
 */
#include "platform/visa/resource_name.h"

#include "platform/visa/hislip_session.h"
#include "platform/visa/resource_manager.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// "TCPIP0" → board 0 after the prefix; false when what follows is not a number.
bool board_after(const QString& token, int prefix_length, int* board)
{
    const QString rest = token.mid(prefix_length);
    // "TCPIP" and "TCPIP0" both mean board 0.
    if (rest.isEmpty()) {
        *board = 0;
        return true;
    }
    bool ok = false;
    *board = rest.toInt(&ok, 10);
    return ok && *board >= 0;
}

std::optional<quint16> parse_usb_id(const QString& text)
{
    bool ok = false;
    // The base follows the prefix: "0x1AB1" and "6833" give the same id, while "1AB1" without "0x"
    // is refused.
    const uint v = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? text.mid(2).toUInt(&ok, 16) : text.toUInt(&ok, 10);
    // The range test comes before the cast, which would otherwise wrap 0x10000 to 0.
    if (!ok || v > 0xFFFF)
        return std::nullopt;
    return static_cast<quint16>(v);
}

std::optional<ResourceAddress> parse_tcpip(const QStringList& t)
{
    ResourceAddress a;
    // Three parts are host and class; a fourth, between them, is a port or a device name depending
    // on the class.
    if (!board_after(t[0], 5, &a.board) || t.size() < 3 || t.size() > 4 || t[1].isEmpty())
        return std::nullopt;
    a.host = t[1];
    const QString cls = t.last().toUpper();
    if (cls == QLatin1String("SOCKET")) {
        if (t.size() != 4)
            return std::nullopt;
        bool ok = false;
        a.port = t[2].toInt(&ok, 10);
        if (!ok || a.port <= 0 || a.port > 65535)
            return std::nullopt;
        a.kind = ResourceAddress::Kind::SOCKET;
        return a;
    }
    if (cls != QLatin1String("INSTR"))
        return std::nullopt;
    // Has to come before the VXI-11 case, which takes any other non-empty device name.
    if (t.size() == 4 && t[2].startsWith(QLatin1String("hislip"), Qt::CaseInsensitive)) {
        a.kind = ResourceAddress::Kind::HISLIP;
        // "hislip0,5000" gives sub-address "hislip0" and port 5000; a second comma is refused.
        const QStringList parts = t[2].split(QLatin1Char(','));
        if (parts.size() > 2 || parts[0].isEmpty())
            return std::nullopt;
        a.hislip_sub_address = parts[0];
        a.port = HISLIP_DEFAULT_PORT;
        if (parts.size() == 2) {
            bool ok = false;
            a.port = parts[1].toInt(&ok, 10);
            if (!ok || a.port <= 0 || a.port > 65535)
                return std::nullopt;
        }
        return a;
    }
    a.kind = ResourceAddress::Kind::VXI11;
    a.lan_device_name = t.size() == 4 ? t[2] : QStringLiteral("inst0");
    if (a.lan_device_name.isEmpty())
        return std::nullopt;
    return a;
}

std::optional<ResourceAddress> parse_usb(const QStringList& t)
{
    ResourceAddress a;
    a.kind = ResourceAddress::Kind::USB;
    if (!board_after(t[0], 3, &a.board) || t.size() < 5 || t.size() > 6 || t.last().toUpper() != QLatin1String("INSTR"))
        return std::nullopt;
    const auto vid = parse_usb_id(t[1]);
    const auto pid = parse_usb_id(t[2]);
    if (!vid || !pid || t[3].isEmpty())
        return std::nullopt;
    a.vendor_id = *vid;
    a.product_id = *pid;
    a.usb_serial = t[3];
    // Six parts mean an interface number before the class; with five, usb_interface stays -1.
    if (t.size() == 6) {
        bool ok = false;
        a.usb_interface = t[4].toInt(&ok, 10);
        if (!ok || a.usb_interface < 0)
            return std::nullopt;
    }
    return a;
}

std::optional<ResourceAddress> parse_asrl(const QStringList& t)
{
    if (t.size() != 2 || t[1].toUpper() != QLatin1String("INSTR"))
        return std::nullopt;
    ResourceAddress a;
    a.kind = ResourceAddress::Kind::SERIAL;
    const QString rest = t[0].mid(4);
    if (rest.isEmpty())
        return std::nullopt;
    bool numeric = false;
    const int n = rest.toInt(&numeric, 10);
    // A number counts from 1 but the device from 0, so ASRL3 becomes /dev/ttyS2. Anything else has
    // to be an absolute path, as in "ASRL/dev/ttyUSB0", and leaves the board at 0.
    if (numeric) {
        if (n < 1)
            return std::nullopt;
        a.board = n;
        a.serial_device = QStringLiteral("/dev/ttyS%1").arg(n - 1);  // ASRL1 is the first UART
    } else {
        if (!rest.startsWith(QLatin1Char('/')))
            return std::nullopt;
        a.serial_device = rest;
    }
    return a;
}

}  // namespace

std::optional<ResourceAddress> parse_resource_name(const QString& name)
{
    const QStringList t = name.trimmed().split(QStringLiteral("::"));
    if (t.size() < 2)
        return std::nullopt;
    // Upper case serves only to pick the parser; the parts go on as written, because device paths
    // and USB serial numbers must keep their case.
    const QString head = t[0].toUpper();
    if (head.startsWith(QLatin1String("TCPIP")))
        return parse_tcpip(t);
    if (head.startsWith(QLatin1String("USB")))
        return parse_usb(t);
    if (head.startsWith(QLatin1String("ASRL")))
        return parse_asrl(t);
    return std::nullopt;
}

QString usb_resource_name(quint16 vendor_id, quint16 product_id, const QString& serial, int interface_number)
{
    // Hex digits in upper case, the usual listing form; the serial number stays as the device gives it.
    const auto hex4 = [](quint16 v) { return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper(); };
    // One arg() call with all three strings fills the places in a single pass, so a "%1" inside
    // the serial number is not taken for a place.
    QString s = QStringLiteral("USB0::0x%1::0x%2::%3").arg(hex4(vendor_id), hex4(product_id), serial);
    // Interface 0 is left out, like a negative "not given", so parsing the name again yields -1
    // for it.
    if (interface_number > 0)
        s += QStringLiteral("::%1").arg(interface_number);
    return s + QStringLiteral("::INSTR");
}

// ---- resource expressions ----

namespace {

// One VISA resource expression as an anchored, case-insensitive regular expression.
// Returns an empty pattern for a malformed expression.
QString expression_to_pattern(const QString& expr)
{
    QString out;
    int depth = 0;
    for (int i = 0; i < expr.size(); ++i) {
        const QChar c = expr[i];
        if (c == QLatin1Char('?')) {
            out += QLatin1Char('.');
        } else if (c == QLatin1Char('*')) {
            out += QLatin1String(".*");
        } else if (c == QLatin1Char('+')) {
            if (out.isEmpty())
                return {};
            out += QLatin1Char('+');
        } else if (c == QLatin1Char('|')) {
            out += QLatin1Char('|');
        } else if (c == QLatin1Char('(')) {
            ++depth;
            out += QLatin1String("(?:");
        } else if (c == QLatin1Char(')')) {
            // Checked at each ")" and not just at the end: "a)|(b" balances in number, but its ")"
            // would close the outer group added below and undo the anchoring.
            if (--depth < 0)
                return {};
            out += QLatin1Char(')');
        } else if (c == QLatin1Char('\\')) {
            if (++i >= expr.size())
                return {};
            out += QRegularExpression::escape(QString(expr[i]));
        } else if (c == QLatin1Char('[')) {
            int j = i + 1;
            QString set = QStringLiteral("[");
            if (j < expr.size() && expr[j] == QLatin1Char('^')) {
                set += QLatin1Char('^');
                ++j;
            }
            bool closed = false;
            for (; j < expr.size(); ++j) {
                const QChar s = expr[j];
                // A "]" right after "[" or "[^" is a member of the set, not its end: "[]a]"
                // matches "]" or "a".
                if (s == QLatin1Char(']') && set.size() > 1 && !set.endsWith(QLatin1String("[^"))) {
                    closed = true;
                    break;
                }
                // Left unescaped so that "[0-9]" stays a range.
                if (s == QLatin1Char('-'))
                    set += QLatin1Char('-');
                else
                    set += QRegularExpression::escape(QString(s));
            }
            if (!closed)
                return {};
            out += set + QLatin1Char(']');
            // Continues at the closing "]", which the loop's ++i then steps over.
            i = j;
        } else {
            out += QRegularExpression::escape(QString(c));
        }
    }
    if (depth != 0)
        return {};
    // The group makes the anchors hold for each alternative: "a|b" without it would be "^a|b$",
    // which also matches "ax".
    return QStringLiteral("^(?:%1)$").arg(out);
}

}  // namespace

bool visa_match(const QString& expression, const QString& resource)
{
    const QString pattern = expression_to_pattern(expression);
    // Only a malformed expression gives an empty pattern; an empty expression still gives
    // "^(?:)$".
    if (pattern.isEmpty())
        return false;
    const QRegularExpression re(pattern, QRegularExpression::CaseInsensitiveOption);
    // Some errors pass the translation and show only here, such as the reversed range "[z-a]";
    // they too match nothing.
    return re.isValid() && re.match(resource).hasMatch();
}
