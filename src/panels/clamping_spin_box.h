#pragma once
// Number entries that show what they will send: a well-formed number beyond the range is kept
// while typing and becomes the nearer bound when editing ends, where a plain Qt spin box drops
// the keystroke ("500" against a maximum of 200 would leave "50").

#include <QDoubleSpinBox>
#include <QSpinBox>

#include <optional>

template <typename Base>
class ClampingBox : public Base {
public:
    explicit ClampingBox(QWidget* parent = nullptr) : Base(parent) {}

    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

private:
    // The number in `input` (prefix, suffix and white space around it allowed; no more decimals
    // than the box shows); none for anything else.
    std::optional<double> _typed_number(const QString& input) const;
};

using ClampingSpinBox = ClampingBox<QDoubleSpinBox>;
using ClampingIntSpinBox = ClampingBox<QSpinBox>;

extern template class ClampingBox<QDoubleSpinBox>;
extern template class ClampingBox<QSpinBox>;

// The box's value once the text being edited is taken in (corrected to the range): a send
// that keeps the focus in the box (a shortcut, Enter in a dialog) must not send the value
// accepted before the edit.
double entered_value(QDoubleSpinBox* box);
int entered_value(QSpinBox* box);
// The same for every spin box inside `root`, before a send that reads many of them.
void take_in_typed_values(const QWidget* root);
