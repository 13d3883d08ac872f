APP_NAME = "qel-plyx"
