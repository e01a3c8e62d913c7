#pragma once
// The two preset windows: browsing, creating and deleting presets (and choosing one to load),
// and asking for the name and description under which the current flow is saved.

#include <QDialog>
#include <QString>

#include <optional>

#include "automation/preset_manager.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTextEdit;

class PresetManagerDialog : public QDialog {
    Q_OBJECT

public:
    // The store is borrowed: its owner outlives the dialog.
    explicit PresetManagerDialog(PresetManager* preset_manager, QWidget* parent = nullptr);

    void init_ui();
    void refresh_list();
    void on_preset_selected(QListWidgetItem* item);
    void new_preset();
    void delete_preset();
    void load_preset();
    std::optional<FlowPreset> get_selected_preset() const;

    PresetManager* preset_manager = nullptr;
    std::optional<FlowPreset> selected_preset;
    QListWidget* list_widget = nullptr;
    QLineEdit* edit_name = nullptr;
    QTextEdit* edit_desc = nullptr;
    QLabel* lbl_created = nullptr;
    QLabel* lbl_steps = nullptr;
    QListWidget* step_list = nullptr;
    QPushButton* btn_load = nullptr;
    QPushButton* btn_new = nullptr;
    QPushButton* btn_delete = nullptr;

private:
    void _clear_details();
};

struct PresetInfo {
    QString name;
    QString description;
};

class SavePresetDialog : public QDialog {
    Q_OBJECT

public:
    explicit SavePresetDialog(QWidget* parent = nullptr);

    void init_ui();
    // Both fields as they stand now, white space stripped at both ends.
    PresetInfo get_preset_info() const;

    QLineEdit* edit_name = nullptr;
    QTextEdit* edit_desc = nullptr;
    QPushButton* btn_save = nullptr;
    QPushButton* btn_cancel = nullptr;
};
