/*
 * Supplies a minimal document application that runs without a user. A TextController makes each
 * TextDocument, the document adds a TextWindowController, and that builds the window with the
 * splitter the tests look up. Text enters through readFromData or setText, both of which register
 * an undo step when it differs, and leaves through dataOfType. ScriptedPanels and DataHome replace
 * process-wide state, the current panels and the data folder, so they have to be constructed
 * before the controllers that rely on them and outlive them.
 */
#pragma once
// A small kind of document for the tests: one text, changed undoably, saved as UTF-8, with
// one window that holds a named splitter; and panels that answer as the test says.
#include <QDir>
#include <ostream>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QSplitter>
#include <QTemporaryDir>

#include "../foundation/event_loop.hpp"
#include "ui/document.hpp"
#include "ui/document_controller.hpp"
#include "ui/panels.hpp"
#include "ui/window_controller.hpp"

class TextWindowController : public ui::WindowController {
  Q_OBJECT
  Q_PROPERTY(QString note READ note WRITE setNote)

 public:
  QString note() const { return note_; }
  void setNote(const QString& note) { note_ = note; }
  // Names the note property declared above, so the string has to follow if the property is
  // renamed. The restoration test sets "note 0" and expects it in the restored window.
  QStringList restorableStateKeyPaths() const override { return {QStringLiteral("self.note")}; }
  QSplitter* splitter() { return window()->findChild<QSplitter*>(QStringLiteral("split")); }

 protected:
  // addWidget and setCentralWidget take ownership, so deleting the window deletes the splitter and
  // labels too. The splitter's object name has to match the one splitter() searches for, or that
  // returns null.
  QWidget* loadWindow() override {
    auto* window = new QMainWindow;
    auto* split = new QSplitter;
    split->setObjectName(QStringLiteral("split"));
    split->addWidget(new QLabel(QStringLiteral("text")));
    split->addWidget(new QLabel(QStringLiteral("log")));
    window->setCentralWidget(split);
    window->resize(400, 300);
    return window;
  }

 private:
  QString note_;
};

class TextDocument : public ui::Document {
  Q_OBJECT

 public:
  explicit TextDocument(bool inPlace, QObject* parent = nullptr) : ui::Document(parent), inPlace_(inPlace) {}

  QString text() const { return text_; }
  // Undoing comes back through here: going from "a" to "b" registers a call that sets "a", and
  // running that call registers one that sets "b" again. Equal text returns first and registers
  // nothing.
  void setText(const QString& text) {
    if (text == text_) return;
    const QString old = text_;
    // old is captured by value because text_ is overwritten on the next line.
    undoManager()->registerUndo(this, [this, old] { setText(old); });
    text_ = text;
  }
  int writes() const { return writes_; }

  // Counts calls in writes_, which is mutable because this method is const.
  QByteArray dataOfType(const QString&, foundation::Error*) const override {
    ++writes_;
    return text_.toUtf8();
  }
  // Data starting with "binary" is refused and the text stays as it was, which gives tests a file
  // that fails to load. error may be null.
  bool readFromData(const QByteArray& data, const QString&, foundation::Error* error) override {
    if (data.startsWith("binary")) {
      if (error) *error = foundation::Error(QStringLiteral("TextDocument"), 1, QStringLiteral("Not a text document"));
      return false;
    }
    setText(QString::fromUtf8(data));
    return true;
  }
  bool autosavesInPlace() const override { return inPlace_; }
  void makeWindowControllers() override { addWindowController(new TextWindowController); }
  // Null while the document has no window controller. The cast relies on makeWindowControllers
  // adding only TextWindowController objects.
  TextWindowController* windowController() const {
    return windowControllers().isEmpty() ? nullptr : static_cast<TextWindowController*>(windowControllers().first());
  }

 private:
  bool inPlace_;
  QString text_;
  mutable int writes_ = 0;
};

class TextController : public ui::DocumentController {
  Q_OBJECT

 public:
  explicit TextController(bool inPlace = false) : inPlace_(inPlace) {
    setDefaultType(QStringLiteral("text"), QStringLiteral("txt"), QStringLiteral("Text (*.txt)"));
  }
  // The controller is the parent, so documents still open are destroyed with it. open() and
  // untitled() can cast their results because this makes nothing but TextDocument objects.
  ui::Document* makeDocument(const QString&, foundation::Error*) override { return new TextDocument(inPlace_, this); }
  TextDocument* untitled() { return static_cast<TextDocument*>(openUntitledDocumentAndDisplay(true)); }
  TextDocument* open(const QString& path, foundation::Error* error = nullptr) {
    return static_cast<TextDocument*>(openDocumentWithContentsOfFile(path, true, error));
  }

 private:
  bool inPlace_;
};

// Answers every question at once, as set, and keeps a line per question asked.
class ScriptedPanels : public ui::Panels {
 public:
  ScriptedPanels() { ui::Panels::SetCurrent(this); }
  ~ScriptedPanels() override { ui::Panels::SetCurrent(nullptr); }

  // The answer runs inside the call, so the code that asked continues before this returns. The
  // question is recorded first, which keeps asked in order when an answer leads to another
  // question.
  void askToSaveChanges(QWidget*, const QString& name, std::function<void(ui::SaveChoice)> answer) override {
    asked.append("save " + name);
    answer(saveChoice);
  }
  void askForSavePath(QWidget*, const QString&, const QString&, std::function<void(const QString&)> answer,
                      const ui::SavePanelTexts&) override {
    asked.append(QStringLiteral("path"));
    answer(savePath);
  }
  void askForOpenPaths(QWidget*, const QString&, std::function<void(const QStringList&)> answer) override {
    asked.append(QStringLiteral("open"));
    answer(openPaths);
  }
  void askToRevertToChangedFile(QWidget*, const QString& name, std::function<void(bool)> answer) override {
    asked.append("revert " + name);
    // A held answer waits until the test calls revertAnswer; a second held question replaces the
    // first.
    if (deferRevert)
      revertAnswer = std::move(answer);
    else
      answer(revert);
  }
  void askToRecoverDocuments(int count, std::function<void(bool)> answer) override {
    asked.append("recover " + QString::number(count));
    answer(recover);
  }
  void presentError(QWidget*, const foundation::Error& error, std::function<void()> done) override {
    asked.append("error " + error.localizedDescription());
    // done may be empty, and calling an empty std::function throws.
    if (done) done();
  }

  QStringList asked;
  ui::SaveChoice saveChoice = ui::SaveChoice::Save;
  QString savePath;
  QStringList openPaths;
  bool revert = true;
  bool deferRevert = false;                 // keep the answer for the test to give
  std::function<void(bool)> revertAnswer;
  bool recover = true;
};

// Waits until `object` is gone. Objects deleted later from outside any event handler go
// when an event loop runs them, which processEvents alone does not.
template <class T>
bool WaitForDeletion(const QPointer<T>& object, int milliseconds = 3000) {
  return WaitFor(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return object.isNull();
      },
      milliseconds);
}

inline QByteArray ReadAll(const QString& path) {
  QFile file(path);
  // A file that cannot be opened and an empty one both give an empty array.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void WriteAll(const QString& path, const QByteArray& data) {
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(data);
}

// A fresh data folder (autosaves, saved state) for one test.
class DataHome {
 public:
  DataHome() { qputenv("XDG_DATA_HOME", dir_.path().toUtf8()); }
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
};

// Texts in test failures as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
