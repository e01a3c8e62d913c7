/*
 * Lets a number box hold an out-of-range entry while it is being typed and replaces it with the
 * nearer bound afterwards. validate() and fixup() both rely on one parser that ignores the range,
 * and leave everything else to the Qt base class. The free functions force pending text through
 * that path before a value is read.
 */
#include "panels/clamping_spin_box.h"

#include <QLocale>

#include <cmath>
#include <type_traits>

template <typename Base>
std::optional<double> ClampingBox<Base>::_typed_number(const QString& input) const
{
    QString t = input;
    if (!this->prefix().isEmpty() && t.startsWith(this->prefix()))
        t.remove(0, this->prefix().size());
    if (!this->suffix().isEmpty() && t.endsWith(this->suffix()))
        t.chop(this->suffix().size());
    t = t.trimmed();
    const QLocale loc = this->locale();
    t.remove(loc.groupSeparator());
    bool ok = false;
    double v = 0.0;
    if constexpr (std::is_same_v<Base, QDoubleSpinBox>) {
        const int point = t.indexOf(loc.decimalPoint());
        // With two decimals, "1.234" has 5 - 1 - 1 = 3 digits after the point and is refused.
        if (point >= 0 && t.size() - point - 1 > this->decimals())
            return std::nullopt;
        v = loc.toDouble(t, &ok);
    } else {
        v = static_cast<double>(loc.toLongLong(t, &ok));
    }
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

template <typename Base>
QValidator::State ClampingBox<Base>::validate(QString& input, int& pos) const
{
    const QValidator::State state = Base::validate(input, pos);
    if (state != QValidator::Invalid)
        return state;
    const std::optional<double> v = _typed_number(input);
    if (v && (*v > this->maximum() || *v < this->minimum()))
        return QValidator::Intermediate;
    // A sign alone starts such a number (a minus against a positive minimum).
    QString core = input;
    if (!this->suffix().isEmpty() && core.endsWith(this->suffix()))
        core.chop(this->suffix().size());
    // Tries the text with a digit added before the suffix: with a minimum of 5, "-" becomes "-1",
    // which parses, so the minus may stay while typing goes on.
    if (!v && _typed_number(core + QLatin1Char('1') + this->suffix()))
        return QValidator::Intermediate;
    return state;
}

template <typename Base>
void ClampingBox<Base>::fixup(QString& input) const
{
    const std::optional<double> v = _typed_number(input);
    if (v && (*v > this->maximum() || *v < this->minimum())) {
        // Prefix and suffix are put back so the result reads like the box's own text: "250 A"
        // against a maximum of 200 with two decimals becomes "200.00 A".
        input = this->prefix() + this->textFromValue(*v > this->maximum() ? this->maximum() : this->minimum()) +
                this->suffix();
        return;
    }
    Base::fixup(input);
}

// The template bodies live in this file, so both instantiations that the header declares extern
// must be made here.
template class ClampingBox<QDoubleSpinBox>;
template class ClampingBox<QSpinBox>;

double entered_value(QDoubleSpinBox* box)
{
    box->interpretText();
    return box->value();
}

int entered_value(QSpinBox* box)
{
    box->interpretText();
    return box->value();
}

void take_in_typed_values(const QWidget* root)
{
    for (QAbstractSpinBox* box : root->findChildren<QAbstractSpinBox*>())
        box->interpretText();
}
