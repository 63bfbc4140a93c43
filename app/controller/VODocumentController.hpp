#pragma once
// The application's document controller: besides making, opening, listing and closing site
// documents, it ties every open document to the rest of the application.
//   - Adding a document gives it the host name and, unless it is opened only for viewing or
//     has a service already, launches its web-server service; removing it terminates that
//     service. Every document is a client of the power controller while it is open.
//   - The host name granted by the domain service (ostrelDomain) reaches every open
//     document at once when it changes, and every new one before its service starts; its
//     expiry (ostrelExpires) travels the same way, for the dashboard to show.
//   - "Serve these folders" from other programs (the application bus's Open): the document
//     already serving a folder comes forward, else a new site is made for it. Only an
//     existing, readable directory is served; anything else is refused with an error of the
//     controller's activity "activity.services" and opens nothing.
//
// Main thread only.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>
#include <memory>

#include "VeskActivity/VeskActivityController.hpp"
#include "VeskActivity/VeskActivityDataSource.hpp"
#include "foundation/error.hpp"
#include "ui/document_controller.hpp"

class VODocument;
class VOPowerController;
class VOWebServer;
class VOWebServersController;

class VODocumentController : public ui::DocumentController, public VeskActivityDataSource {
  Q_OBJECT
  Q_PROPERTY(QString ostrelDomain READ ostrelDomain WRITE setOstrelDomain NOTIFY ostrelDomainChanged)
  Q_PROPERTY(QDateTime ostrelExpires READ ostrelExpires WRITE setOstrelExpires NOTIFY ostrelExpiresChanged)
  Q_PROPERTY(bool serving READ serving NOTIFY servingChanged)

 public:
  static const QString kErrorDomain;
  enum ErrorCode : qint64 {
    kErrorNotAFolder = 1,  // a services request named something that is not a readable directory
  };

  // The document type, file extension and file filter of site documents.
  static const QString kDocumentType;
  static const QString kFileExtension;

  // Makes its own web-servers controller; `powerController` (not owned) gets every open
  // document as a client.
  explicit VODocumentController(VOPowerController* powerController, QObject* parent = nullptr);
  ~VODocumentController() override;

  // A new VODocument; the type is not looked at (there is one format).
  ui::Document* makeDocument(const QString& type, foundation::Error* error) override;
  void addDocument(ui::Document* document) override;
  void removeDocument(ui::Document* document) override;

  // The host name for reach "the internet"; null until the domain service granted one.
  QString ostrelDomain() const { return ostrelDomain_; }
  // Copies the host name (null included) into every open document, also when it is the one
  // the controller has.
  void setOstrelDomain(const QString& domain);
  // When the host name expires: invalid while unknown (a refresh runs), the 1970 date when
  // there is none. Copied into every open document.
  QDateTime ostrelExpires() const { return ostrelExpires_; }
  void setOstrelExpires(const QDateTime& expires);

  // The task controller of every document's service, the controller's own.
  VOWebServersController* webServersController() const { return webServersController_.get(); }
  VOPowerController* powerController() const { return powerController_; }

  // Whether some open document serves its site.
  bool serving() const;
  // The first open document whose root folder is `url` (the same URL text).
  VODocument* documentWithServingPath(const QUrl& url) const;

  // "Serve these folders": for each URL in turn, the document serving that folder comes
  // forward, or a new site is made and shown for it. A URL that names no existing, readable
  // directory is refused (an activity error) and opens nothing. Different spellings of one
  // folder ("/srv/site", "/srv/site/", a link to it) are one folder. Returns the text of
  // each refusal.
  QStringList handleServices(const QList<QUrl>& urls);

  // The controller's own activities: the refusals of services requests.
  VeskActivityController* activityController() const override { return activityController_; }

 signals:
  void ostrelDomainChanged(const QString& domain);
  void ostrelExpiresChanged(const QDateTime& expires);
  void servingChanged(bool serving);

 private:
  void launchWebServer(VODocument* document);
  void webServerDidEnd(VODocument* document, VOWebServer* server);
  void noteServing();
  VODocument* documentServingFolder(const QString& canonicalPath) const;
  // Records the refusal as an activity error and returns its text.
  QString refuseFolder(const QUrl& url, const QString& reasonKey);

  std::unique_ptr<VOWebServersController> webServersController_;
  VOPowerController* powerController_;
  VeskActivityController* activityController_;
  QString ostrelDomain_;
  QDateTime ostrelExpires_;
  bool serving_ = false;
};
