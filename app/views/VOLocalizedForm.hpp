#pragma once
// Forms (.ui files) hold string-table keys where a person sees text; after setupUi this
// puts the table's texts in their place: window titles, label and button texts, group box
// titles, placeholders, tool tips, header and item texts of list and table widgets.
//
//   ui_->setupUi(this);
//   VOLocalizeForm(this);
//
// Only texts that are keys of the table change (a missing entry shows its key, as
// everywhere), so texts that the code sets later are never touched.
class QWidget;

void VOLocalizeForm(QWidget* form);
