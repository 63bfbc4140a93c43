#pragma once
// What an object that offers activities to the activity window provides (the site document
// does).
class VeskActivityController;

class VeskActivityDataSource {
 public:
  virtual ~VeskActivityDataSource() = default;
  virtual VeskActivityController* activityController() const = 0;
};
