#pragma once

// Small widgets of the main window that report the pointer's doings.

#include <QLabel>

namespace app {

// A picture that reports clicks.
class ClickableImage : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    QLabel::mousePressEvent(event);
    emit clicked();
  }
};

// The link label: reports clicks and the pointer entering and leaving.
class LinkLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

 signals:
  void clicked();
  void entered();
  void left();

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    QLabel::mousePressEvent(event);
    emit clicked();
  }
  void enterEvent(QEnterEvent* event) override {
    QLabel::enterEvent(event);
    emit entered();
  }
  void leaveEvent(QEvent* event) override {
    QLabel::leaveEvent(event);
    emit left();
  }
};

}  // namespace app
